// The panels feature: the right panel's links and history tabs, the status
// bar's word and backlink counts, the "history" palette command, and the host
// pieces the workspace draws (the sidebar's width handle and the right panel
// with its handle).

import { createContext, createElement, useCallback, useContext, useEffect, useMemo, useReducer, useState, type ReactElement } from "react";
import { wikiTargets } from "../editor/links";
import { noteInEditor, registerCommand, registerRightPanelTab, registerStatusItem, registry, visibleNow, type HostContext } from "../host/registry";
import { provideService } from "../host/services";
import type { ContentIndex } from "../sync/content-index";
import type { WorkspaceModel } from "../workspace/model";
import { HistoryPanel } from "./HistoryPanel";
import { makeHistorySource } from "./historySource";
import { LinksPanel } from "./LinksPanel";
import { BacklinkFollower, useSettled } from "./links";
import { resizablePanel } from "./resizable";
import { RIGHT_COLLAPSED_KEY, RightPanel, readCollapsed, type PanelTab } from "./RightPanel";
import { wordCount } from "./wordCount";
import "./panels.css";

export const SIDEBAR_WIDTH = { key: "pelnik.sidebar.width", defaultWidth: 264, min: 200, max: 520, edge: "right", label: "侧栏" } as const;
export const RIGHT_WIDTH = { key: "pelnik.rightPanel.width", defaultWidth: 248, min: 200, max: 520, edge: "left", label: "右栏" } as const;

/** Asks the workspace to show the right panel with the tab (opening it when collapsed). */
export const RIGHT_TAB_EVENT = "pelnik-right-tab";
export function openRightTab(tab: string): void {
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

// ---------------------------------------------------------------------------
// Backlinks: one index per content index, brought up to date once per index
// change (unchanged notes are not re-read), shared by the tab, its label and
// the status bar.

const shared = new WeakMap<ContentIndex, BacklinkFollower>();

function followerOf(ci: ContentIndex): BacklinkFollower {
  let f = shared.get(ci);
  if (!f) shared.set(ci, (f = new BacklinkFollower(ci)));
  return f;
}

export function backlinksOf(model: WorkspaceModel, path: string | null | undefined): string[] {
  const ci = model.contentIndex;
  if (!ci || !path) return [];
  // A save changed one note: that note alone is read again, not the vault.
  return followerOf(ci).backlinks(path);
}

export function useBacklinks(model: WorkspaceModel, path: string | null | undefined): string[] {
  const ci = model.contentIndex;
  // A build spread over slices tells when it is done.
  const [built, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => (ci ? followerOf(ci).subscribe(bump) : undefined), [ci]);
  return useMemo(() => backlinksOf(model, path), [ci, model.indexVersion, path, built]); // eslint-disable-line react-hooks/exhaustive-deps
}

// ---------------------------------------------------------------------------
// Tabs and status item

/** How the workspace opens a wiki target (an existing note by title, else a new one). */
export const OpenWikiContext = createContext<(target: string) => void>(() => undefined);

function LinksTab({ host }: { host: HostContext }) {
  const { model } = host;
  const openWiki = useContext(OpenWikiContext);
  const path = model.mainNote?.path ?? null;
  const text = useSettled(model.mainNote?.text ?? null, SETTLE_MS, path);
  const wikiOut = useMemo(() => (text ? wikiTargets(text) : []), [text]);
  const wikiBack = useBacklinks(model, path);
  return createElement(LinksPanel, { wikiOut, wikiBack, onOpenWiki: openWiki, onOpenWikiPath: (p: string) => host.openFile(p) });
}

function HistoryTab({ model }: { model: WorkspaceModel }) {
  const root = model.placeholder ? null : model.root;
  const history = useMemo(
    () => makeHistorySource(model.io, root, model.vault.id, model.client ?? null, model.deviceId ?? ""),
    [model.io, root, model.vault.id, model.client, model.deviceId],
  );
  return createElement(HistoryPanel, {
    path: model.mainNote?.path ?? null,
    current: model.mainNote?.text ?? "",
    history,
    onRestore: model.ops.restoreVersion,
    toast: model.ops.toast,
    reloadKey: model.lastReport,
  });
}

export function StatusCounts({ model }: { model: WorkspaceModel }): ReactElement | null {
  const note = model.mainNote;
  const text = useSettled(note?.text ?? null, SETTLE_MS, note?.path);
  const counts = useMemo(() => (text === null ? null : wordCount(text)), [text]);
  const back = useBacklinks(model, note?.path);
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

registerRightPanelTab({
  id: "links",
  title: "反向链接",
  icon: "backlink",
  order: 20,
  label: ({ model }) => {
    const n = backlinksOf(model, model.mainNote?.path).length;
    return "反向链接" + (n > 0 ? "（" + n + "）" : "");
  },
  render: (host) => createElement(LinksTab, { host }),
});

registerRightPanelTab({
  id: "history",
  title: "历史",
  icon: "history",
  order: 30,
  hint: "这篇笔记的历史版本：本机快照 + 云端每一版，可对照、可恢复",
  when: ({ model }) => !model.placeholder,
  render: ({ model }) => createElement(HistoryTab, { model }),
});

registerStatusItem({
  id: "word-count",
  order: 200,
  // Notes in the editor only: a viewer (PDF, picture, table…) or the graph has no count.
  when: noteInEditor,
  render: ({ model }) => createElement(StatusCounts, { model }),
});

registerCommand({
  id: "history",
  title: "查看文件历史（找回误改的内容）",
  icon: "history",
  when: ({ model }) => !!model.mainNote,
  run: () => openRightTab("history"),
});

// ---------------------------------------------------------------------------
// Host pieces

export function useSidebarWidth() {
  return resizablePanel(SIDEBAR_WIDTH);
}

/** The right panel with its width handle, drawing the registered tabs. */
export function RightSide({ host, openWiki }: { host: HostContext; openWiki(target: string): void }): ReactElement {
  const st = useMemo(storage, []);
  const [collapsed, setCollapsed] = useState(() => readCollapsed(st));
  const [wantTab, setWantTab] = useState<string | null>(null);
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
      if (typeof tab !== "string") return;
      setWantTab(tab);
      setCollapsed(false);
      store(false);
    };
    window.addEventListener(RIGHT_TAB_EVENT, on);
    return () => window.removeEventListener(RIGHT_TAB_EVENT, on);
  }, [store]);
  const consumed = useCallback(() => setWantTab(null), []);
  const tabs: PanelTab[] = visibleNow(registry.rightTabs, host).map((t) => ({
    id: t.id,
    label: t.label ? t.label(host) : t.title,
    hint: t.hint,
    body: () => t.render(host),
  }));
  return (
    <OpenWikiContext.Provider value={openWiki}>
      {collapsed ? null : <div {...size.handleProps} />}
      <RightPanel tabs={tabs} collapsed={collapsed} onToggle={toggle} width={size.width} wantTab={wantTab} onWantTabConsumed={consumed} />
    </OpenWikiContext.Provider>
  );
}

provideService("useSidebarWidth", useSidebarWidth);
provideService("RightSide", RightSide);
