// The devices feature: the conflicts dialog and its status-bar count, the
// add-device (pairing) dialog, and the sidebar's trash tab with the server's
// deleted files. Other screens open the pairing dialog with `openPairing`.

import { createElement, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactElement } from "react";
import { localServerController } from "../localserver/register";
import type { OverlayControl } from "../host/overlays";
import { registerCommand, registerOverlay, registerSidebarTab, registerStatusItem, type HostContext } from "../host/registry";
import type { DeletedFile } from "../sync/api";
import { restorePath, TrashBin } from "../sync/trash";
import { errText } from "../workspace/errors";
import { Icon } from "../ui/Icon";
import type { WorkspaceModel } from "../workspace/model";
import { conflictsIn, type ConflictItem } from "./conflicts";
import { conflictSides, copyWrittenElsewhere, keepMine as keepMineIn, keepNote as keepNoteIn, useCopy as useCopyIn, type ConflictSides, type ResolveDeps } from "./resolve";
import { ConflictsDialog } from "./ConflictsDialog";
import { PairingDialog } from "./PairingDialog";
import { loadCloudDeleted, restoreFromCloud } from "./serverTrash";
import { TrashList } from "./TrashList";
import "./devices.css";

export const PAIRING_OVERLAY = "pairing";
export const CONFLICTS_OVERLAY = "conflicts";

/** Opens the add-device dialog; `lanUrl` adds the line for this computer's local server. */
export function openPairing(overlays: OverlayControl, lanUrl?: string | null): void {
  overlays.open(PAIRING_OVERLAY, { lanUrl: lanUrl ?? null });
}

/** The conflict copies among the vault's files (cached per listing). */
const cache = new WeakMap<readonly string[], ConflictItem[]>();
export function conflictsOf(model: WorkspaceModel): ConflictItem[] {
  if (model.placeholder) return [];
  const files = model.allFiles;
  let c = cache.get(files);
  if (!c) cache.set(files, (c = conflictsIn(files)));
  return c;
}

const historyWriters = new Map<string, boolean>();
const writtenElsewhere = (model: WorkspaceModel, copy: string) =>
  copyWrittenElsewhere({ vault: model.vault, deviceId: model.deviceId ?? "", client: model.client ?? null, cache: historyWriters }, copy);

function ConflictsOverlay({ host, close }: { host: HostContext; close(): void }) {
  const { model } = host;
  const items = conflictsOf(model).filter((c) => c.original !== null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (items.length === 0) close();
  }, [items.length, close]);
  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    try {
      await fn();
    } catch (e) {
      model.ops.toast("操作失败：" + errText(e), "error");
    } finally {
      setBusy(false);
    }
  };
  const root = model.root;
  const done = async (msg: string) => {
    await model.refreshFiles();
    void model.ops.sync();
    model.ops.toast(msg, "ok");
  };
  const deps: ResolveDeps = {
    io: model.io,
    root,
    writeNote: (path, text) => model.ops.restoreVersion(path, text),
    withPathLock: (path, fn) => model.ops.withPathLock(path, fn),
    writtenElsewhere: (copy) => writtenElsewhere(model, copy),
  };
  // Where each version came from, as the rows say it.
  const [sides, setSides] = useState<Record<string, ConflictSides>>({});
  const itemsKey = items.map((c) => c.copy).join("\n");
  useEffect(() => {
    let live = true;
    void (async () => {
      const out: Record<string, ConflictSides> = {};
      for (const c of items) out[c.copy] = await conflictSides(deps, c).catch(() => ({ foreign: false, mine: null, other: null, stamp: null }));
      if (live) setSides(out);
    })();
    return () => {
      live = false;
    };
  }, [itemsKey, root]); // eslint-disable-line react-hooks/exhaustive-deps
  const keepMine = (c: ConflictItem) =>
    run(async () => {
      await keepMineIn(deps, c);
      model.ops.forgetPaths((p) => p === c.copy);
      await done("已保留我的版本");
    });
  const useCopy = (c: ConflictItem) =>
    run(async () => {
      await useCopyIn(deps, c);
      model.ops.forgetPaths((p) => p === c.copy);
      await done("已采用冲突副本：" + c.original);
    });
  const keepNote = (c: ConflictItem) =>
    run(async () => {
      await keepNoteIn(deps, c);
      model.ops.forgetPaths((p) => p === c.copy);
      await done("已保留那台设备的版本：" + c.original);
    });
  return createElement(ConflictsDialog, {
    items,
    sides,
    busy,
    onView: (c: ConflictItem) => {
      host.openFile(c.copy);
      close();
    },
    onKeepMine: (c: ConflictItem) => void keepMine(c),
    onUseCopy: (c: ConflictItem) => void useCopy(c),
    onKeepNote: (c: ConflictItem) => void keepNote(c),
    onClose: close,
  });
}

function PairingOverlay({ model, close, arg }: { model: WorkspaceModel; close(): void; arg: unknown }) {
  const client = model.client ?? null;
  const create = useCallback(async () => {
    if (!client) throw new Error("请先登录");
    return client.createPairCode();
  }, [client]);
  // The LAN line: given by the opener, else this computer's local server while it runs.
  const ls = localServerController();
  const local = useSyncExternalStore(
    (fn) => ls.subscribe(fn),
    () => ls.get(),
  );
  const lanUrl = (arg as { lanUrl?: string | null } | undefined)?.lanUrl ?? (local.status?.running ? (local.status.lanUrl ?? null) : null);
  return createElement(PairingDialog, { create, toast: model.ops.toast, onClose: close, lanUrl });
}

registerOverlay({
  id: CONFLICTS_OVERLAY,
  render: (host, close) => createElement(ConflictsOverlay, { host, close }),
});

registerOverlay({
  id: PAIRING_OVERLAY,
  render: (host, close, arg) => createElement(PairingOverlay, { model: host.model, close, arg }),
});

registerStatusItem({
  id: "conflicts",
  order: 50,
  when: ({ model }) => conflictsOf(model).some((c) => c.original !== null),
  render: (host) => {
    const n = conflictsOf(host.model).filter((c) => c.original !== null).length;
    return (
      <button type="button" className="st-item st-conflict" title="两台设备同时改了同一篇笔记，点开选择保留哪个版本" onClick={() => host.overlays.open(CONFLICTS_OVERLAY)}>
        <Icon name="alert" size={14} /> {n + " 个冲突待处理"}
      </button>
    );
  },
});

registerCommand({
  id: "add-device",
  title: "添加设备（配对码）",
  icon: "link-plus",
  when: ({ model }) => !!model.account && !!model.client,
  run: ({ overlays }) => openPairing(overlays),
});

registerCommand({
  id: "conflicts",
  title: "处理同步冲突",
  icon: "alert",
  when: ({ model }) => conflictsOf(model).some((c) => c.original !== null),
  run: ({ overlays }) => overlays.open(CONFLICTS_OVERLAY),
});

// Deleted notes' last texts, by blob hash (a blob never changes): the trash
// tab reads them each time it shows.
const blobTexts = new Map<string, string>();
async function blobText(client: NonNullable<WorkspaceModel["client"]>, hash: string): Promise<string> {
  const known = blobTexts.get(hash);
  if (known !== undefined) return known;
  const text = new TextDecoder("utf-8").decode(await client.getBlob(hash));
  if (blobTexts.size >= 200) blobTexts.delete(blobTexts.keys().next().value!);
  blobTexts.set(hash, text);
  return text;
}

/** The sidebar's trash tab: the local trash and, beside it, the server's deleted files. */
export function TrashView({ model, trash, purgeAll = true }: { model: WorkspaceModel; trash: TrashBin; purgeAll?: boolean }): ReactElement {
  const [cloud, setCloud] = useState<DeletedFile[]>([]);
  const client = model.client ?? null;
  const vaultId = model.vault.id;
  const listKey = trash.list.join("\n");
  const present = model.allPaths;
  useEffect(() => {
    let live = true;
    const traces = { trash: trash.list, bases: model.vault.bases, assets: model.vault.assets, blobText: client ? (h: string) => blobText(client, h) : undefined };
    void loadCloudDeleted(client, vaultId, present, undefined, traces).then((l) => live && setCloud(l));
    return () => {
      live = false;
    };
    // Loaded when shown and whenever the local trash changes while shown.
  }, [client, vaultId, listKey]); // eslint-disable-line react-hooks/exhaustive-deps
  const shown = useMemo(() => {
    const have = new Set(present);
    const trashed = new Set(trash.list.map(restorePath));
    return cloud.filter((f) => !have.has(f.path) && !trashed.has(f.path));
  }, [cloud, present, listKey]); // eslint-disable-line react-hooks/exhaustive-deps
  const onCloudRestore = async (item: DeletedFile) => {
    if (!client || model.placeholder) return;
    const ok = await restoreFromCloud(
      { io: model.io, root: model.root, client, refresh: model.refreshFiles, sync: model.ops.sync, toast: model.ops.toast, errText },
      item,
    );
    if (ok) setCloud((l) => l.filter((f) => f !== item));
  };
  return (
    <TrashList
      list={trash.list}
      onRestore={(e) => void trash.restore(e)}
      onPurge={(e) => void trash.purge(e)}
      onPurgeAll={purgeAll ? () => void trash.purgeAll() : undefined}
      cloud={shown}
      onCloudRestore={(f) => void onCloudRestore(f)}
    />
  );
}

// ---------------------------------------------------------------------------
// The sidebar's trash tab

export const TRASH_TAB = "trash";

/**
 * The trash of the workspace's vault: one per vault storage and root, kept
 * while the tab is hidden so that showing it again starts from the last list.
 * Its changes count up a version the tab redraws on.
 */
interface HeldTrash {
  root: string | null;
  bin: TrashBin;
  model: WorkspaceModel;
  version: number;
  listeners: Set<() => void>;
}
const bins = new WeakMap<WorkspaceModel["io"], HeldTrash>();
function heldTrash(model: WorkspaceModel): HeldTrash {
  const root = model.placeholder ? null : model.root;
  let held = bins.get(model.io);
  if (!held || held.root !== root) {
    // The bin's actions reach the model of the latest render.
    const m = () => h.model;
    const bin = new TrashBin({
      io: model.io,
      root,
      refreshFiles: () => m().refreshFiles(),
      sync: () => m().ops.sync(),
      toast: (msg, k) => m().ops.toast(msg, k),
      confirm: (o) => m().ops.confirm({ title: o.title, description: o.description, okText: o.confirmText, danger: o.danger }),
      errText,
    });
    const h: HeldTrash = { root, bin, model, version: 0, listeners: new Set() };
    bin.onChange = () => {
      h.version++;
      for (const fn of h.listeners) fn();
    };
    bins.set(model.io, (held = h));
  }
  held.model = model;
  return held;
}

export function trashOf(model: WorkspaceModel): TrashBin {
  return heldTrash(model).bin;
}

function TrashTab({ model }: { model: WorkspaceModel }): ReactElement {
  const held = heldTrash(model);
  const subscribe = useCallback(
    (fn: () => void) => {
      held.listeners.add(fn);
      return () => void held.listeners.delete(fn);
    },
    [held],
  );
  useSyncExternalStore(subscribe, () => held.version);
  // Choosing the tab reads the list; so does another vault's trash while it shows.
  const shownWith = useRef(held.bin);
  useEffect(() => {
    if (shownWith.current !== held.bin) void held.bin.reload();
    shownWith.current = held.bin;
  }, [held.bin]);
  return <TrashView model={model} trash={held.bin} />;
}

registerSidebarTab({
  id: TRASH_TAB,
  title: "回收站",
  icon: "trash",
  order: 30,
  onShow: ({ model }) => void trashOf(model).reload(),
  render: ({ model }) => <TrashTab model={model} />,
});

registerCommand({
  id: "trash",
  title: "打开回收站",
  icon: "trash",
  when: (host) => !!host.sidebar,
  run: (host) => host.sidebar?.show(TRASH_TAB),
});
