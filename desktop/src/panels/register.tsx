// How the workspace hosts the panels: the sidebar's width handle, the right
// panel with its handle and history source, and the status bar's counts.

import { useCallback, useEffect, useMemo, useState, type ReactElement } from "react";
import type { ContentIndex } from "../sync/content-index";
import { wikiTargets } from "../editor/links";
import type { WorkspaceModel } from "../workspace/views";
import { makeHistorySource } from "./historySource";
import type { HistoryProps } from "./HistoryPanel";
import { BacklinkIndex, useSettled } from "./links";
import { resizablePanel } from "./resizable";
import { RIGHT_COLLAPSED_KEY, RightPanel, readCollapsed, type RightTab } from "./RightPanel";
import { wordCount } from "./wordCount";
import "./panels.css";

export const SIDEBAR_WIDTH = { key: "pelnik.sidebar.width", defaultWidth: 264, min: 200, max: 520, edge: "right", label: "侧栏" } as const;
export const RIGHT_WIDTH = { key: "pelnik.rightPanel.width", defaultWidth: 248, min: 200, max: 520, edge: "left", label: "右栏" } as const;

/** Asks the workspace to show the right panel with the tab (the palette's history command). */
export const RIGHT_TAB_EVENT = "pelnik-right-tab";
export function openRightTab(tab: RightTab): void {
  window.dispatchEvent(new CustomEvent(RIGHT_TAB_EVENT, { detail: tab }));
}

const SETTLE_MS = 250;

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function useSidebarWidth() {
  return resizablePanel(SIDEBAR_WIDTH);
}

export function SidebarHandle({ handle }: { handle: ReturnType<typeof resizablePanel> }): ReactElement {
  return <div {...handle.handleProps} />;
}

// One backlink index per content index, shared by the status bar and the panel,
// brought up to date once per index change (unchanged notes are not re-read).
const shared = new WeakMap<ContentIndex, { idx: BacklinkIndex; version: number }>();

/** The other notes linking to the path, following the content index. */
export function useBacklinks(model: WorkspaceModel, path: string | null): string[] {
  const ci = model.contentIndex;
  const version = model.indexVersion;
  return useMemo(() => {
    if (!ci || !path) return [];
    let s = shared.get(ci);
    if (!s) shared.set(ci, (s = { idx: new BacklinkIndex(), version: -1 }));
    if (s.version !== version) {
      s.idx.update(ci.docs);
      s.version = version;
    }
    return s.idx.backlinks(path);
  }, [ci, version, path]);
}

export function StatusCounts({ model }: { model: WorkspaceModel }): ReactElement | null {
  const note = model.mainNote;
  const text = useSettled(note?.text ?? null, SETTLE_MS, note?.path);
  const counts = useMemo(() => (text === null ? null : wordCount(text)), [text]);
  const back = useBacklinks(model, note?.path ?? null);
  if (!note || !counts) return null;
  return (
    <>
      <span className="st-item st-count">{counts.words.toLocaleString() + " 词 · " + counts.characters.toLocaleString() + " 字符"}</span>
      <span className="st-item st-backlinks" title="指向这篇笔记的链接数">
        {back.length.toLocaleString() + " 条反向链接"}
      </span>
    </>
  );
}

export function RightSide({ model, openWiki }: { model: WorkspaceModel; openWiki(target: string): void }): ReactElement {
  const st = useMemo(storage, []);
  const [collapsed, setCollapsed] = useState(() => readCollapsed(st));
  const [wantTab, setWantTab] = useState<RightTab | null>(null);
  const size = resizablePanel(RIGHT_WIDTH);
  const store = useCallback(
    (c: boolean) => {
      try {
        st?.setItem(RIGHT_COLLAPSED_KEY, c ? "1" : "0");
      } catch {
        // kept for this session only
      }
    },
    [st],
  );
  const toggle = () =>
    setCollapsed((c) => {
      store(!c);
      return !c;
    });
  useEffect(() => {
    const on = (e: Event) => {
      const tab = (e as CustomEvent).detail;
      if (tab !== "outline" && tab !== "links" && tab !== "history") return;
      setWantTab(tab);
      setCollapsed(false);
      store(false);
    };
    window.addEventListener(RIGHT_TAB_EVENT, on);
    return () => window.removeEventListener(RIGHT_TAB_EVENT, on);
  }, [store]);
  const consumed = useCallback(() => setWantTab(null), []);

  const note = model.mainNote;
  const path = note?.path ?? null;
  const text = useSettled(note?.text ?? null, SETTLE_MS, path);
  const wikiOut = useMemo(() => (text ? wikiTargets(text) : []), [text]);
  const wikiBack = useBacklinks(model, path);
  const root = model.placeholder ? null : model.root;
  const history = useMemo(
    () => makeHistorySource(model.io, root, model.vault.id, model.client ?? null, model.deviceId ?? ""),
    [model.io, root, model.vault.id, model.client, model.deviceId],
  );
  const historyProps: HistoryProps | undefined = model.placeholder
    ? undefined
    : {
        path,
        current: note?.text ?? "",
        history,
        onRestore: model.ops.restoreVersion,
        toast: model.ops.toast,
        reloadKey: model.lastReport,
      };
  return (
    <>
      {collapsed ? null : <div {...size.handleProps} />}
      <RightPanel
        path={path}
        doc={note?.text ?? null}
        wikiOut={wikiOut}
        wikiBack={wikiBack}
        historyProps={historyProps}
        collapsed={collapsed}
        onToggle={toggle}
        width={size.width}
        wantTab={wantTab}
        onWantTabConsumed={consumed}
        onOpenWiki={openWiki}
        onOpenWikiPath={(p) => void model.ops.openNote(p)}
      />
    </>
  );
}
