// Hosts the settings dialog and the sync status panel in the workspace:
// builds their properties from the workspace model and runs the recount,
// the restore of missing files and the guarded deletions.

import { useCallback, useEffect, useRef, useState } from "react";
import { getShell } from "../sync/shell";
import { onAndroid } from "../workspace/shellPicker";
import type { WorkspaceModel } from "../workspace/model";
import { errText } from "../workspace/errors";
import { useLocalServerRunning, useOwnServerDown } from "../localserver/shared";
import { APP_VERSION } from "../update/service";
import { checkForUpdatesNow } from "../update/register";
import { openPairing } from "../devices/register";
import { McpTokens } from "./McpTokens";
import { SettingsDialog, type ExtraSection } from "./SettingsDialog";
import { SyncStatusPanel } from "./SyncStatusPanel";
import { recount, type FileSyncState } from "./syncStatus";

const isFolder = (root: string) => !!root && !root.startsWith("opfs://") && !root.startsWith("content://");

/** The sync status panel while it is open: recounts on opening. */
export function SyncStatusOverlay({ model, openPath, close }: { model: WorkspaceModel; openPath(path: string): void; close(): void }) {
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState(false);
  const [list, setList] = useState<FileSyncState[]>([]);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const modelRef = useRef(model);
  modelRef.current = model;
  const run = useRef(0);

  const refresh = useCallback(async () => {
    const m = modelRef.current;
    if (m.placeholder) return;
    const gen = ++run.current;
    setLoading(true);
    setProgress(null);
    try {
      // The notes' texts come from the content index once it matches the listing.
      const ci = m.contentIndex;
      const indexed = ci?.ready ? (p: string) => ci.entryOf(p)?.content : undefined;
      const out = await recount(
        m.io,
        m.root,
        m.vault,
        { allFiles: m.allFiles, emptyDirs: m.emptyDirs },
        (done, total) => {
          if (gen === run.current && (done % 25 === 0 || done === total)) setProgress({ done, total });
        },
        indexed,
        m.scannedHash,
      );
      if (gen === run.current) setList(out);
    } finally {
      if (gen === run.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void refresh();
    return () => {
      run.current++;
    };
  }, [refresh]);

  const syncNow = async () => {
    await modelRef.current.ops.sync();
    await refresh();
  };

  const restoreMissing = async () => {
    const m = modelRef.current;
    const md = m.lastReport?.massDelete;
    if (!md || busy) return;
    setBusy(true);
    const failed: string[] = [];
    let restored = 0;
    try {
      for (const path of md.paths) {
        try {
          if (await m.io.exists(m.root, path)) {
            restored++;
            continue;
          }
          const base = m.vault.bases?.[path];
          const hash = m.vault.assets?.[path];
          if (base !== undefined && Object.prototype.hasOwnProperty.call(m.vault.bases, path)) await m.io.write(m.root, path, base);
          else if (hash && m.client) await m.io.writeBinary(m.root, path, await m.client.getBlob(hash));
          else throw new Error("no copy");
          restored++;
        } catch {
          failed.push(path);
        }
      }
      await m.refreshFiles();
      if (failed.length === 0) m.ops.toast(`已拉回 ${restored} 篇`, "ok");
      else m.ops.toast(`拉回 ${restored} 篇，${failed.length} 篇没成功：${failed.slice(0, 3).join("、")}`, "error");
      await m.ops.sync();
      await refresh();
    } finally {
      setBusy(false);
    }
  };

  const confirmDeletes = async () => {
    const m = modelRef.current;
    const md = m.lastReport?.massDelete;
    if (!md || busy) return;
    const ok = await m.ops.confirm({
      title: `把 ${md.missing} 篇的删除推到云端？`,
      description: "所有设备都会跟着删（它们会先进各自的回收站，云端也留着历史版本，但请确认这确实是你的意思）。",
      okText: "推上去",
      danger: true,
    });
    if (!ok) return;
    setBusy(true);
    try {
      await m.ops.syncAllowingDeletes();
      await refresh();
    } catch (e) {
      m.ops.toast(errText(e), "error");
    } finally {
      setBusy(false);
    }
  };

  return (
    <SyncStatusPanel
      loading={loading}
      progress={progress}
      list={list}
      errors={model.lastReport?.errors ?? []}
      massDelete={model.lastReport?.massDelete ?? null}
      syncing={model.syncing}
      busy={busy}
      onRefresh={() => void refresh()}
      onSyncNow={() => void syncNow()}
      onRestoreMissing={() => void restoreMissing()}
      onConfirmDeletes={() => void confirmDeletes()}
      onOpen={openPath}
      onClose={close}
    />
  );
}

export function SettingsOverlay({ model, extra, close }: { model: WorkspaceModel; extra?: readonly ExtraSection[]; close(): void }) {
  const shell = !!getShell();
  const localServerRunning = useLocalServerRunning();
  const localServerDown = useOwnServerDown(model.account);
  const root = model.root;
  return (
    <SettingsDialog
      appearance={model.appearance}
      onAppearance={model.setAppearance}
      prefs={model.prefs}
      onPreferences={model.setPreferences}
      onClose={close}
      sync={{
        account: model.account,
        syncing: model.syncing,
        lastError: model.lastReport?.errors[0] ?? null,
        onSyncNow: () => void model.ops.sync(),
        onLogin: model.ops.requestLogin,
        onLogout: () => void model.ops.logout(),
        // The pairing dialog shows over the settings.
        onAddDevice: model.client ? () => openPairing(model.overlays) : undefined,
        localServerRunning,
        localServerDown,
      }}
      version={APP_VERSION}
      onCheckUpdate={() => void checkForUpdatesNow()}
      storage={
        model.placeholder
          ? undefined
          : {
              folder: isFolder(root) ? (model.vault.localLabel ?? root) : null,
              fileCount: model.allFiles.length,
              canPick: shell || onAndroid(),
              android: onAndroid(),
              inShell: shell,
              onPick: () => void model.ops.vaults.bind(),
              onUnbind: () => void model.ops.vaults.unbind(),
            }
      }
      agent={<McpTokens client={model.client ?? null} serverUrl={model.account?.serverUrl ?? null} toast={model.ops.toast} />}
      extra={extra}
    />
  );
}
