// The phone layout: a top bar, one content area, the formatting strip and the
// navigation bar at the bottom, a file drawer from the left and bottom sheets
// for menus, the outline, the trash, the file history and renaming. It draws
// from the same model and operations as the desktop workspace and reuses its
// building blocks (editor, viewers, trash, history, move dialog, overlays);
// everything it keeps itself is layout state, lost without harm when the
// window widens into the desktop layout.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactElement, type ReactNode } from "react";
import { MarkdownEditor, requestJump, type SelectionTools } from "../editor/MarkdownEditor";
import { useBacklinks } from "../panels/register";
import { TrashView, CONFLICTS_OVERLAY, conflictsOf } from "../devices/register";
import { OverlayLayer, PaneItems } from "../host/FeatureHost";
import { editorExtras, registry, viewerFor, type HostContext } from "../host/registry";
import { folderList } from "../palette/CommandPalette";
import { TagPicker } from "../search/SearchPanel";
import { rankNotes } from "../search/searchIndex";
import { useSearchIndexReady } from "../search/SearchPanel";
import { resolveTheme } from "../workspace/appearance";
import { progressText } from "../sync/progress-feed";
import { TrashBin } from "../sync/trash";
import { buildTree, extBadge, flattenTree, treeLabel, vaultDisplayName, vaultLocation, type TreeNode, type TreeRow } from "../views/fileTree";
import { PinMark } from "../views/FileTree";
import { InlineTitle } from "../views/InlineTitle";
import { lazyNoteTitles, outlineOf, pathTitle } from "../views/titles";
import { imageType, viewerKind } from "../viewers/host";
import { errText } from "../workspace/errors";
import { Icon } from "../ui/Icon";
import { useShownSyncProgress, useSyncOverrides } from "../workspace/SyncStatusItem";
import { ActionSheet, BottomSheet, type SheetGroup, type SheetItem } from "../ui/menus";
import type { WorkspaceModel } from "../workspace/model";
import * as N from "../workspace/noteOps";
import { useEditorLinks } from "../workspace/useEditorLinks";
import { useMoveDialog } from "../workspace/useMoveDialog";
import { useNoteOpsContext } from "../workspace/useNoteOpsContext";
import { imageObjectUrl } from "../attachments/imageBlob";
import {
  FORMAT_BUTTONS,
  aiSheetGroups,
  LONG_PRESS_MS,
  SYNC_TOAST_MS,
  askedSyncToast,
  bannerOf,
  countLine,
  historyStep,
  isOverlayFragment,
  longPressMoved,
  movedSyncToast,
  noteTitleOf,
  opensDrawer,
  outlineIndent,
  overlayFragment,
  stripShown,
  topTitle,
  type AiSheetAction,
  type OpenOverlays,
  type Point,
} from "./shellModel";
import "./mobile.css";

type MenuKind = "note" | "ai" | "vault" | "sort" | "app";
interface PressTarget {
  kind: "dir" | "file";
  path: string;
  name: string;
}

const NOTE_RE = /\.(md|markdown)$/i;
const SEARCH_FOCUS_MS = 120;

function plainLocation(): string {
  return location.pathname + location.search;
}

/** A registered command that can run now, for entries that exist only where their feature does. */
function command(id: string, host: HostContext) {
  const c = registry.commands.find((x) => x.id === id);
  return c && (!c.when || c.when(host)) ? c : null;
}

/** How far a long sync run is, where the sync toast shows; it alone redraws as the figure moves. */
function SyncProgressToast({ model }: { model: WorkspaceModel }): ReactElement | null {
  const shown = useShownSyncProgress(model);
  return shown ? (
    <div className="m-sync-toast m-sync-progress" role="status">
      {"同步中 " + progressText(shown)}
    </div>
  ) : null;
}

export function MobileShell({ model }: { model: WorkspaceModel }): ReactElement {
  const { ops, mainNote } = model;
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const { ctxRef, pinned, collapsed, setCollapsed, togglePin, toggleDir, modelRef } = useNoteOpsContext(model);
  const moveDialog = useMoveDialog(model, ctxRef);

  // ---- layout state
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [mode, setMode] = useState<"edit" | "read">("edit");
  const [editorFocused, setEditorFocused] = useState(false);
  const [format, setFormat] = useState<((key: string) => void) | null>(null);
  const [tools, setTools] = useState<SelectionTools | null>(null);
  const [menu, setMenu] = useState<MenuKind | null>(null);
  const [query, setQuery] = useState("");
  const [press, setPress] = useState<PressTarget | null>(null);
  const [outlineOpen, setOutlineOpen] = useState(false);
  const [trashOpen, setTrashOpen] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [rename, setRename] = useState<{ path: string; value: string } | null>(null);
  const [tagOpen, setTagOpen] = useState(false);
  const [syncToast, setSyncToast] = useState<string | null>(null);
  const askedSync = useRef(false);
  const wasSyncing = useRef(false);
  const searchRef = useRef<HTMLInputElement>(null);

  const exposeFormat = useCallback((f: ((key: string) => void) | null) => setFormat(() => f), []);
  const exposeTools = useCallback((t: SelectionTools | null) => setTools(t), []);

  // Opening a note (from anywhere) closes the drawer; every note starts in edit mode.
  useEffect(() => {
    setDrawerOpen(false);
    setMode("edit");
  }, [model.mainKey, model.viewerPath]);

  // ---- back navigation through the location's fragment
  const overlays: OpenOverlays = { drawer: drawerOpen, outline: outlineOpen, trash: trashOpen, history: historyOpen, sheet: !!press, rename: !!rename };
  const fragment = overlayFragment(overlays);
  const closeAll = useCallback(() => {
    setDrawerOpen(false);
    setOutlineOpen(false);
    setTrashOpen(false);
    setHistoryOpen(false);
    setPress(null);
    setRename(null);
  }, []);
  useEffect(() => {
    const step = historyStep(location.hash, overlays);
    if (step.kind === "push") history.pushState(history.state, "", plainLocation() + step.hash);
    else if (step.kind === "clear" && isOverlayFragment(location.hash)) history.replaceState(history.state, "", plainLocation());
  }, [fragment]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    // A fragment left from an earlier page (or typed by hand) opens nothing.
    if (isOverlayFragment(location.hash)) history.replaceState(history.state, "", plainLocation());
    const onPop = () => {
      closeAll();
      // Back onto an entry of an overlay that is gone: show the plain location.
      if (isOverlayFragment(location.hash)) history.replaceState(history.state, "", plainLocation());
    };
    window.addEventListener("popstate", onPop);
    return () => {
      window.removeEventListener("popstate", onPop);
      // Leaving for the desktop layout: no fragment of a closed overlay stays behind.
      if (isOverlayFragment(location.hash)) history.replaceState(history.state, "", plainLocation());
    };
  }, [closeAll]);

  // ---- sync toast
  useEffect(() => {
    if (model.syncing) {
      wasSyncing.current = true;
      return;
    }
    if (!wasSyncing.current) return;
    wasSyncing.current = false;
    const asked = askedSync.current;
    askedSync.current = false;
    const text = asked ? askedSyncToast(model.lastReport) : movedSyncToast(model.lastReport);
    if (!text) return;
    setSyncToast(text);
    const t = setTimeout(() => setSyncToast(null), SYNC_TOAST_MS);
    return () => clearTimeout(t);
  }, [model.syncing, model.lastReport]);

  // ---- trash
  const trash = useMemo(
    () =>
      new TrashBin({
        io: model.io,
        root: model.placeholder ? null : model.root,
        refreshFiles: () => modelRef.current.refreshFiles(),
        sync: () => modelRef.current.ops.sync(),
        toast: (m, k) => modelRef.current.ops.toast(m, k),
        confirm: (o) => modelRef.current.ops.confirm({ title: o.title, description: o.description, okText: o.confirmText, danger: o.danger }),
        errText,
      }),
    [model.io, model.root, model.placeholder], // eslint-disable-line react-hooks/exhaustive-deps
  );
  useEffect(() => {
    trash.onChange = redraw;
    void trash.reload();
  }, [trash]);

  // ---- files
  const openFile = useCallback(
    (p: string) => {
      const m = modelRef.current;
      if (NOTE_RE.test(p)) void m.ops.openNote(p);
      else if (viewerFor(registry, p)) m.ops.showViewer(p);
      else void N.openPath(ctxRef.current, p);
      setDrawerOpen(false);
    },
    [modelRef, ctxRef],
  );
  const [jump, setJump] = useState<{ path: string; line: number } | null>(null);
  const openWiki = (t: string) => void N.openWikiTarget(ctxRef.current, t);
  const docs = useMemo(() => model.contentIndex.docs, [model.contentIndex, model.indexVersion]); // eslint-disable-line react-hooks/exhaustive-deps
  const host: HostContext = {
    model,
    overlays: model.overlays,
    openFile: (p) => openFile(p),
    openAt: (p, line) =>
      void modelRef.current.ops.openNote(p).then(() => {
        setDrawerOpen(false);
        setJump({ path: p, line });
      }),
    openWiki,
    // Read when a command runs, after the hooks below have run.
    resolveImage: (p) => links.resolveImage(p),
    docs,
    // The drawer stands in for the desktop's sidebar: a search asked for
    // elsewhere lands in its field, tags in their sheet, the trash in its sheet.
    sidebar: {
      tab: drawerOpen && query.trim() ? "search" : "files",
      show: (id, seed) => {
        if (id === "tags") return setTagOpen(true);
        if (id === "trash") return openTrash();
        if (id === "search" && typeof seed === "string") setQuery(seed);
        setDrawerOpen(true);
      },
    },
  };
  const nodes = useMemo(
    () => buildTree(model.allFiles, model.emptyDirs, { sort: model.sortMode, mtimeOf: model.mtimeOf, pinned, presorted: model.sortMode === "name" }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [model.filesVersion, model.allFiles.length, model.sortMode, pinned],
  );
  const folders = useMemo(() => folderList(model.files, model.emptyDirs), [model.files, model.emptyDirs]);
  const collapseAll = () => setCollapsed(new Set([...collapsed, ...folders]));
  const newNote = (folder = "") => void (modelRef.current.placeholder ? ops.vaults.create() : ops.createNote(folder));

  const links = useEditorLinks(model, ctxRef, modelRef);

  const outline = useMemo(() => (mainNote ? outlineOf(mainNote.text) : []), [mainNote]);
  const backlinks = useBacklinks(model, mainNote?.path);
  const dark = resolveTheme(model.appearance.theme) === "dark";
  const wikiTitles = useMemo(() => lazyNoteTitles(model.files), [model.files]);
  const historyTab = registry.rightTabs.find((t) => t.id === "history") ?? null;
  const pinToHome = command("pin-to-home", host);
  const daily = command("daily", host);
  const checkUpdate = command("check-update", host);
  // The assistant's entries exist only when a feature hands the editor AI actions.
  const extras = editorExtras(host);
  const onAi = extras.onAi;
  const aiActions = (extras.aiActions ?? []) as AiSheetAction[];
  const aiShown = !!onAi && aiActions.length > 0 && !!mainNote && !model.viewerPath;
  const tagOverlay = registry.overlays.some((o) => o.id === "tag");
  const signedIn = !!model.account;
  // A sync, else work a feature says is changing the vault (an import, which has no progress bar here).
  const underWay = useSyncOverrides(host).find((o) => o.busy) ?? null;
  const working = model.syncing ? null : underWay;
  const activity = model.syncing ? "同步中" : working?.label ?? null;
  const conflictCount = signedIn ? conflictsOf(model).filter((c) => c.original !== null).length : 0;

  const startSync = () => {
    askedSync.current = true;
    void ops.sync();
  };
  const openTrash = () => {
    void trash.reload();
    setTrashOpen(true);
  };
  const openSearch = () => {
    setDrawerOpen(true);
    setTimeout(() => searchRef.current?.focus(), SEARCH_FOCUS_MS);
  };
  const startRename = (path: string) => setRename({ path, value: noteTitleOf(path) });

  // ---- menus
  const menuSheet = (): { title: string; groups: SheetGroup[] } | null => {
    if (!menu) return null;
    const it = (key: string, icon: string, label: string, onClick: () => void, more: Partial<SheetItem> = {}): SheetItem => ({ key, icon, label, onClick, ...more });
    const settings = it("settings", "settings", "设置", () => model.setSettingsOpen(true));
    const dailyItem = daily ? [it("daily", "calendar", "今日日记", () => void daily.run(host))] : [];
    if (menu === "note" && !mainNote) {
      return { title: vaultDisplayName(model.vault), groups: [[it("new", "file-plus", "新建笔记", () => newNote("")), ...dailyItem, settings]] };
    }
    if (menu === "note" && mainNote) {
      const p = mainNote.path;
      return {
        title: noteTitleOf(p),
        groups: [
          [
            it("outline", "outline", "大纲", () => setOutlineOpen(true), { disabled: outline.length === 0 }),
            ...(historyTab ? [it("history", "history", "文件历史", () => setHistoryOpen(true), { sub: "找回误改的内容：本机快照 + 云端每一版" })] : []),
            ...dailyItem,
          ],
          aiShown ? [it("ai", "sparkle", "AI 助手", () => setMenu("ai"), { sub: "校对 / 润色 / 摘要…", more: true })] : [],
          [
            ...(pinToHome ? [it("widget", "widget", "添加到桌面", () => void pinToHome.run(host, { path: p }), { sub: "钉成一张桌面卡片，点一下直接打开" })] : []),
            it("rename", "edit", "重命名", () => startRename(p)),
            it("move", "move", "移动到…", () => moveDialog.ask(p, false)),
            it("delete", "trash", "删除", () => void N.deleteNote(ctxRef.current, p), { danger: true }),
          ],
          [settings],
        ],
      };
    }
    if (menu === "ai") {
      const groups: SheetGroup[] = onAi ? aiSheetGroups(aiActions).map((g) => g.map((a) => it("ai-" + a.id, "sparkle", a.label, () => onAi(a.id), { sub: a.sub }))) : [];
      if (extras.onTidy) {
        const tidy = extras.onTidy;
        groups.push([it("tidy", "text-format", "整理排版", () => tidy(), { sub: "本地规则，不联网" })]);
      }
      return { title: "AI 助手", groups };
    }
    if (menu === "vault") {
      return {
        title: "笔记库",
        groups: [
          model.vaults.map((v) =>
            it("vault-" + v.id, "folder", vaultDisplayName(v), () => v.id !== model.vault.id && ops.switchVault(v.id), {
              sub: vaultLocation(v),
              checked: v.id === model.vault.id,
            }),
          ),
          [
            it("new-vault", "plus", "新建笔记库", () => void ops.vaults.create(), { sub: "选择或新建一个文件夹，库名就是文件夹名" }),
            ...(model.placeholder
              ? []
              : [it("delete-vault", "trash", "删除当前笔记库…", () => void ops.vaults.remove(model.vault.id), { sub: "文件夹里的文件不会被删", danger: true })]),
          ],
          [it("tags", "tag", "标签", () => (tagOverlay ? model.overlays.open("tag") : setTagOpen(true)))],
        ],
      };
    }
    if (menu === "sort") {
      return {
        title: "排序方式",
        groups: [
          [
            it("name", "sort", "按名称", () => model.setSortMode("name"), { checked: model.sortMode === "name" }),
            it("mtime", "sort", "按修改时间", () => model.setSortMode("mtime"), { checked: model.sortMode === "mtime" }),
          ],
        ],
      };
    }
    const localTrash = trash.list.length;
    return {
      title: "应用与账号",
      groups: [
        [
          signedIn
            ? it("sync", "sync", "立即同步", startSync, { disabled: model.syncing })
            : it("login", "sync", "登录后可同步", ops.requestLogin),
          ...(conflictCount > 0 ? [it("conflicts", "alert", conflictCount + " 个冲突待处理", () => model.overlays.open(CONFLICTS_OVERLAY), { danger: true })] : []),
          ...(signedIn ? [it("sync-status", "outline", "同步状态（哪些还没上去）", () => model.overlays.open("syncStatus"))] : []),
          dark ? it("theme", "sun", "浅色主题", model.toggleTheme) : it("theme", "moon", "深色主题", model.toggleTheme),
        ],
        [
          settings,
          it("trash", "trash", "回收站" + (localTrash > 0 ? "（" + localTrash + "）" : ""), openTrash),
          ...(checkUpdate ? [it("update", "sync", "检查更新", () => void checkUpdate.run(host))] : []),
          signedIn ? it("logout", "close", "退出登录", () => void ops.logout()) : it("login2", "sync", "登录同步", ops.requestLogin),
        ],
      ],
    };
  };
  const shownMenu = menuSheet();

  const pressSheet = (): SheetGroup[] => {
    if (!press) return [];
    const { path, kind } = press;
    const it = (key: string, icon: string, label: string, onClick: () => void, more: Partial<SheetItem> = {}): SheetItem => ({ key, icon, label, onClick, ...more });
    const pin = [it("pin", "pin", pinned.has(path) ? "取消置顶" : "置顶", () => togglePin(path))];
    if (kind === "dir") {
      return [
        [
          it("new-note", "file-plus", "在此新建笔记", () => newNote(path)),
          it("new-folder", "folder-plus", "在此新建子文件夹", () => void N.createFolder(ctxRef.current, path)),
          it("rename", "edit", "重命名", () => void N.renameFolder(ctxRef.current, path)),
        ],
        pin,
        [it("move", "move", "把这个文件夹移动到…", () => moveDialog.ask(path, true))],
      ];
    }
    return [
      [
        it("open", "file", "打开", () => openFile(path)),
        // Renaming goes by the note rule; other files keep their names here.
        ...(/\.md$/i.test(path) ? [it("rename", "edit", "重命名", () => startRename(path))] : []),
      ],
      pin,
      [it("move", "move", "移动到…", () => moveDialog.ask(path, false))],
      pinToHome && NOTE_RE.test(path) ? [it("widget", "widget", "添加到桌面", () => void pinToHome.run(host, { path }))] : [],
      [it("delete", "trash", "删除", () => void N.deleteNote(ctxRef.current, path), { danger: true })],
    ];
  };

  // ---- edge swipe on the content area
  const swipe = useRef<{ start: Point; edge: number; selected: boolean } | null>(null);
  const onTouchStart = (e: React.TouchEvent<HTMLElement>) => {
    if (e.touches.length !== 1) {
      swipe.current = null;
      return;
    }
    const t = e.touches[0];
    const sel = window.getSelection();
    swipe.current = {
      start: { x: t.clientX, y: t.clientY },
      edge: e.currentTarget.getBoundingClientRect().left,
      selected: !!sel && !sel.isCollapsed && sel.toString() !== "",
    };
  };
  const onTouchEnd = (e: React.TouchEvent<HTMLElement>) => {
    const s = swipe.current;
    swipe.current = null;
    const t = e.changedTouches[0];
    if (!s || !t) return;
    if (opensDrawer(s.start, { x: t.clientX, y: t.clientY }, s.edge, { textSelected: s.selected, drawerOpen })) setDrawerOpen(true);
  };

  // ---- content
  const viewerPath = model.viewerPath;
  const imageShown = !!viewerPath && viewerKind(viewerPath) === "image";
  const viewer = viewerPath && !imageShown ? viewerFor(registry, viewerPath) : null;
  const banner = bannerOf({ signedIn, sessionExpired: model.sessionExpired, lastReport: signedIn ? model.lastReport : null });
  const strip = stripShown({ editorFocused, mode, noteOpen: !!mainNote && !viewer, hasFormat: !!format });

  let content: ReactNode;
  if (viewer && viewerPath) {
    content = <div className="m-viewer">{viewer.render(host, viewerPath, ops.closeViewer)}</div>;
  } else if (!mainNote) {
    content = (
      <div className="m-empty">
        <div className="m-logo" aria-hidden="true">
          <Icon name="book" size={40} />
        </div>
        <p>左上角打开文件列表，或新建一篇</p>
        <button type="button" className="btn primary" onClick={() => newNote("")}>
          新建笔记
        </button>
      </div>
    );
  } else {
    content = (
      <div
        className="m-note"
        onFocus={(e) => setEditorFocused(!!(e.target as Element).closest?.(".cm-content"))}
        onBlur={(e) => {
          const next = e.relatedTarget as Element | null;
          if (!next?.closest?.(".cm-content")) setEditorFocused(false);
        }}
      >
        <InlineTitle path={mainNote.path} doc={mainNote.text} onRename={(p, name) => void N.renameNote(ctxRef.current, p, name)} />
        <MarkdownEditor
          doc={mainNote.text}
          currentPath={mainNote.path}
          noteKey={model.mainKey}
          editorId="main"
          jumpTo={jump && jump.path === mainNote.path ? jump : null}
          onEdit={ops.edit}
          mode={mode}
          onModeChange={setMode}
          livePreviewOn={model.prefs.livePreview}
          theme={dark ? "dark" : "light"}
          wikiTitles={wikiTitles}
          {...links}
          exposeSelectionTools={exposeTools}
          mobile
          {...extras}
          // The strip formats through this hook: no feature's hook may take its place.
          exposeFormat={exposeFormat}
        />
        <PaneItems ctx={host} />
        {backlinks.length > 0 ? (
          <section className="m-backlinks" aria-label="反向链接">
            <div className="m-backlinks-head">
              <Icon name="backlink" size={16} /> {backlinks.length + " 条反向链接"}
            </div>
            {backlinks.map((p) => (
              <button key={p} type="button" className="m-backlink" onClick={() => openFile(p)}>
                <span className="m-backlink-title">{noteTitleOf(p)}</span>
                <span className="m-backlink-path">{p}</span>
              </button>
            ))}
          </section>
        ) : null}
      </div>
    );
  }

  const keep = (e: React.SyntheticEvent) => e.preventDefault();
  const stripButton = (key: string, icon: string, title: string, run: () => void) => (
    <button key={key} type="button" className="m-fmt-btn" title={title} aria-label={title} onPointerDown={keep} onMouseDown={keep} onClick={run}>
      <Icon name={icon} size={18} />
    </button>
  );

  return (
    <div className="m-shell" data-drawer={drawerOpen ? "open" : undefined}>
      <header className="m-top">
        <button type="button" className="m-top-btn" aria-label="打开文件列表" title="打开文件列表" onClick={() => setDrawerOpen(true)}>
          <Icon name="sidebar" />
        </button>
        <div className="m-title" title={mainNote?.path ?? undefined}>
          <span className="m-title-text">{topTitle(mainNote?.path ?? null, vaultDisplayName(model.vault))}</span>
          {activity ? (
            <span className="m-sync-dot" aria-label={activity} title={working ? working.title : activity}>
              <Icon name="sync" size={12} />
            </span>
          ) : null}
        </div>
        {conflictCount > 0 ? (
          // A waiting conflict shows on the main screen, not only deep in the app menu.
          <button
            type="button"
            className="m-top-btn m-conflict-sign"
            aria-label={conflictCount + " 个冲突待处理"}
            title={conflictCount + " 个冲突待处理"}
            onClick={() => model.overlays.open(CONFLICTS_OVERLAY)}
          >
            <Icon name="alert" />
            <span className="m-conflict-count">{conflictCount}</span>
          </button>
        ) : null}
        {mainNote && !viewer ? (
          <button
            type="button"
            className={"m-top-btn" + (mode === "read" ? " on" : "")}
            aria-label={mode === "edit" ? "切换到阅读视图" : "切换到编辑视图"}
            title={mode === "edit" ? "切换到阅读视图" : "切换到编辑视图"}
            aria-pressed={mode === "read"}
            onClick={() => setMode(mode === "edit" ? "read" : "edit")}
          >
            <Icon name={mode === "edit" ? "book" : "edit"} />
          </button>
        ) : null}
        <button type="button" className="m-top-btn" aria-label="更多" title="更多" onClick={() => setMenu("note")}>
          <Icon name="more-vertical" />
        </button>
      </header>

      <main className="m-main" onTouchStart={onTouchStart} onTouchEnd={onTouchEnd} onTouchCancel={() => (swipe.current = null)}>
        {banner ? (
          <div className={"m-banner m-banner-" + banner.kind} role="status">
            <span>{banner.text}</span>
            {banner.kind === "expired" ? (
              <button type="button" className="btn" onClick={ops.requestLogin}>
                重新登录
              </button>
            ) : banner.kind === "guard" ? (
              <button type="button" className="btn" onClick={() => model.overlays.open("syncStatus")}>
                查看
              </button>
            ) : null}
          </div>
        ) : null}
        {content}
        {syncToast ? (
          <div className="m-sync-toast" role="status">
            {syncToast}
          </div>
        ) : (
          <SyncProgressToast model={model} />
        )}
      </main>

      <footer className="m-bottom" data-bottom-obstacle="">
        {strip && format ? (
          <div className="m-fmt" role="toolbar" aria-label="格式" data-bottom-obstacle="">
            {tools ? (
              <>
                {tools.hasSelection ? stripButton("copy", "copy", "复制", () => tools.copy()) : null}
                {tools.hasSelection ? stripButton("cut", "cut", "剪切", () => tools.cut()) : null}
                {stripButton("more", "more-vertical", "更多", () => tools.more())}
                <span className="m-fmt-gap" />
              </>
            ) : null}
            {FORMAT_BUTTONS.map((b) => stripButton(b.key, b.icon, b.title, () => format(b.key)))}
          </div>
        ) : null}
        <nav className="m-nav" aria-label="导航">
          <button type="button" className="m-nav-btn" onClick={openSearch}>
            <Icon name="search" />
            <span>搜索</span>
          </button>
          <button type="button" className="m-nav-btn" onClick={() => newNote("")}>
            <Icon name="plus" />
            <span>新建笔记</span>
          </button>
          <button type="button" className="m-nav-btn" disabled={outline.length === 0} onClick={() => setOutlineOpen(true)}>
            <Icon name="outline" />
            <span>大纲</span>
          </button>
          {signedIn ? (
            <button type="button" className={"m-nav-btn" + (model.syncing ? " busy" : "")} title="立即同步" onClick={startSync}>
              <Icon name="sync" />
              <span>{model.syncing ? "同步中" : "立即同步"}</span>
            </button>
          ) : (
            <button type="button" className="m-nav-btn" title="本地模式：点此登录后多端同步" onClick={ops.requestLogin}>
              <Icon name="sync" />
              <span>登录后同步</span>
            </button>
          )}
        </nav>
      </footer>

      {drawerOpen ? <div className="m-drawer-mask" onClick={() => setDrawerOpen(false)} /> : null}
      <aside className={"m-drawer" + (drawerOpen ? " open" : "")} aria-label="文件浏览器" aria-hidden={!drawerOpen} inert={!drawerOpen}>
        <div className="m-drawer-head">
          <button type="button" className="m-vault-btn" onClick={() => setMenu("vault")}>
            <span className="m-vault-name">{vaultDisplayName(model.vault)}</span>
            <Icon name="chevron-down" size={14} />
          </button>
          <button type="button" className="m-top-btn" aria-label="设置" title="设置" onClick={() => setMenu("app")}>
            <Icon name="settings" />
          </button>
        </div>
        <div className="m-count">{countLine((model.allFiles.length > 0 ? model.allFiles : model.files).length, folders.length)}</div>
        <div className="m-drawer-actions">
          <DrawerAction icon="file-plus" label="新建笔记" onClick={() => newNote("")} />
          <DrawerAction icon="folder-plus" label="新建文件夹" onClick={() => void N.createFolder(ctxRef.current, "")} />
          <DrawerAction icon="sort" label="排序" onClick={() => setMenu("sort")} />
          <DrawerAction icon="collapse" label="全部折叠" onClick={collapseAll} />
          <DrawerAction icon="close" label="关闭" onClick={() => setDrawerOpen(false)} />
        </div>
        <div className="m-search">
          <Icon name="search" size={16} />
          <input ref={searchRef} type="search" placeholder="搜索笔记" aria-label="搜索笔记" value={query} onChange={(e) => setQuery(e.target.value)} />
          {query ? (
            <button type="button" className="m-search-clear" aria-label="清空" title="清空" onClick={() => setQuery("")}>
              <Icon name="close" size={14} />
            </button>
          ) : null}
        </div>
        <div className="m-drawer-body">
          {query.trim() ? (
            <SearchHits docs={docs} loading={!(model.contentIndex?.ready ?? true)} query={query} onOpen={openFile} />
          ) : model.allFiles.length === 0 && model.emptyDirs.length === 0 ? (
            <div className="m-drawer-empty">还没有笔记，点上面的「新建笔记」开始</div>
          ) : (
            <MobileTree
              nodes={nodes}
              collapsed={collapsed}
              pinned={pinned}
              currentPath={viewerPath ?? mainNote?.path ?? null}
              onToggleDir={toggleDir}
              onOpenFile={openFile}
              onLongPress={setPress}
            />
          )}
        </div>
      </aside>

      {imageShown && viewerPath ? <PictureOverlay model={model} path={viewerPath} onClose={ops.closeViewer} /> : null}

      <ActionSheet open={!!press} title={press?.name} groups={pressSheet()} onClose={() => setPress(null)} />
      <ActionSheet open={!!shownMenu} title={shownMenu?.title} groups={shownMenu?.groups ?? []} onClose={() => setMenu(null)} />

      <BottomSheet open={outlineOpen} title="大纲" onClose={() => setOutlineOpen(false)}>
        <div className="m-sheet2-scroll m-outline">
          {outline.map((h, i) => (
            <button
              key={i}
              type="button"
              className="m-outline-item"
              style={{ paddingLeft: outlineIndent(h.level) }}
              onClick={() => {
                setOutlineOpen(false);
                if (mainNote) requestJump({ offset: h.offset, path: mainNote.path });
              }}
            >
              {h.text}
            </button>
          ))}
        </div>
      </BottomSheet>

      <BottomSheet open={trashOpen} title="回收站" onClose={() => setTrashOpen(false)}>
        <div className="m-sheet2-scroll">
          <TrashView model={model} trash={trash} purgeAll={false} />
        </div>
      </BottomSheet>

      <BottomSheet open={historyOpen && !!historyTab} title="文件历史" onClose={() => setHistoryOpen(false)}>
        <div className="m-sheet2-scroll">{historyTab && historyOpen ? historyTab.render(host) : null}</div>
      </BottomSheet>

      <BottomSheet open={tagOpen} title="标签" onClose={() => setTagOpen(false)}>
        <div className="m-sheet2-scroll">
          <TagPicker
            docs={docs}
            onPick={(t) => {
              setTagOpen(false);
              setQuery("#" + t);
              setDrawerOpen(true);
            }}
          />
        </div>
      </BottomSheet>

      <BottomSheet open={!!rename} title="重命名" onClose={() => setRename(null)}>
        {rename ? (
          <form
            className="m-rename"
            onSubmit={(e) => {
              e.preventDefault();
              const r = rename;
              setRename(null);
              if (r.value.trim() !== "") void N.renameNote(ctxRef.current, r.path, r.value.trim());
            }}
          >
            <input autoFocus aria-label="新名字" value={rename.value} onChange={(e) => setRename({ ...rename, value: e.target.value })} />
            <div className="m-rename-actions">
              <button type="submit" className="btn primary">
                <Icon name="check" size={16} /> 确定
              </button>
              <button type="button" className="btn" onClick={() => setRename(null)}>
                <Icon name="close" size={16} /> 取消
              </button>
            </div>
          </form>
        ) : null}
      </BottomSheet>

      {moveDialog.element}
      <OverlayLayer ctx={host} />
    </div>
  );
}

function DrawerAction({ icon, label, onClick }: { icon: string; label: string; onClick(): void }) {
  return (
    <button type="button" className="m-drawer-act" aria-label={label} title={label} onClick={onClick}>
      <Icon name={icon} size={18} />
    </button>
  );
}

const SEARCH_LIMIT = 40;

function SearchHits({ docs, loading, query, onOpen }: { docs: readonly { path: string; content: string }[]; loading: boolean; query: string; onOpen(p: string): void }) {
  // While notes land by the hundred the index is built behind, and while the
  // vault's notes are first read the list is not whole: the list says so rather than "no match".
  const ready = useSearchIndexReady(docs);
  const hits = useMemo(() => (ready ? rankNotes(docs, query, SEARCH_LIMIT) : []), [docs, query, ready]);
  if (!ready || (loading && hits.length === 0)) return <div className="m-drawer-empty">正在建立索引…</div>;
  if (hits.length === 0) return <div className="m-drawer-empty">没有匹配的笔记</div>;
  return (
    <div className="m-hits">
      <div className="m-hits-count">{hits.length + " 篇匹配"}</div>
      {hits.map((h) => {
        const slash = h.path.lastIndexOf("/");
        return (
          <button key={h.path} type="button" className="m-hit" onClick={() => onOpen(h.path)}>
            <span className="m-hit-title">{noteTitleOf(h.path)}</span>
            {slash > 0 ? <span className="m-hit-folder">{h.path.slice(0, slash)}</span> : null}
            {h.preview.map((l) => (
              <span key={l.line} className="m-hit-line">
                {l.text}
              </span>
            ))}
          </button>
        );
      })}
    </div>
  );
}

/** Rows of the phone's tree: fixed height, so the drawer can draw only those in view. */
export const M_ROW_HEIGHT = 40;
const M_OVERSCAN = 8;
// The view's height before it has been measured (and where nothing lays out).
const M_FALLBACK_VIEW = 900;

interface MobileTreeProps {
  nodes: TreeNode[];
  collapsed: ReadonlySet<string>;
  pinned: ReadonlySet<string>;
  currentPath: string | null;
  onToggleDir(path: string): void;
  onOpenFile(path: string): void;
  onLongPress(t: PressTarget): void;
}

/**
 * The file tree with finger gestures: a tap opens or folds, a long press asks
 * for the row's sheet. Kept out of the shell's renders while typing.
 */
const MobileTree = memo(function MobileTree({ nodes, collapsed, pinned, currentPath, onToggleDir, onOpenFile, onLongPress }: MobileTreeProps) {
  const press = useRef<{ start: Point; timer: ReturnType<typeof setTimeout>; fired: boolean; path: string } | null>(null);
  const fired = useRef<string | null>(null);
  useEffect(() => () => clearTimeout(press.current?.timer), []);
  const cancel = () => {
    if (press.current) clearTimeout(press.current.timer);
    press.current = null;
  };
  const rowHandlers = (node: TreeNode, tap: () => void) => {
    const target: PressTarget = { kind: node.type === "dir" ? "dir" : "file", path: node.path, name: node.name };
    const fire = () => {
      fired.current = node.path;
      onLongPress(target);
    };
    return {
      onPointerDown: (e: React.PointerEvent) => {
        if (e.pointerType === "mouse" && e.button !== 0) return;
        cancel();
        fired.current = null;
        const start = { x: e.clientX, y: e.clientY };
        press.current = { start, fired: false, path: node.path, timer: setTimeout(() => {
          press.current = null;
          fire();
        }, LONG_PRESS_MS) };
      },
      onPointerMove: (e: React.PointerEvent) => {
        if (press.current && longPressMoved(press.current.start, { x: e.clientX, y: e.clientY })) cancel();
      },
      onPointerUp: cancel,
      onPointerCancel: cancel,
      onContextMenu: (e: React.MouseEvent) => {
        e.preventDefault();
        cancel();
        // The platform's own long-press gesture, unless the timer got there first.
        if (fired.current !== node.path) fire();
      },
      onClick: () => {
        // The tap that ends a long press does nothing else.
        if (fired.current === node.path) {
          fired.current = null;
          return;
        }
        tap();
      },
    };
  };
  // Only the rows in view are drawn (plus a few each side): a vault of ten
  // thousand notes costs a screenful of rows. The drawer's body scrolls.
  const flat = useMemo(() => flattenTree(nodes, collapsed), [nodes, collapsed]);
  const box = useRef<HTMLDivElement>(null);
  const [range, setRange] = useState<[number, number]>([0, Math.ceil(M_FALLBACK_VIEW / M_ROW_HEIGHT) + M_OVERSCAN]);
  const measure = useCallback(() => {
    const tree = box.current;
    const scroller = tree?.parentElement;
    if (!tree || !scroller) return;
    const view = scroller.clientHeight || M_FALLBACK_VIEW;
    // The tree's place in the scrolled content (both laid out in the drawer).
    const offset = tree.offsetParent === scroller.offsetParent ? tree.offsetTop - scroller.offsetTop : 0;
    const top = scroller.scrollTop - offset;
    const first = Math.max(0, Math.floor(top / M_ROW_HEIGHT) - M_OVERSCAN);
    const last = Math.max(first, Math.ceil((top + view) / M_ROW_HEIGHT) + M_OVERSCAN);
    setRange((r) => (r[0] === first && r[1] === last ? r : [first, last]));
  }, []);
  useLayoutEffect(() => {
    const scroller = box.current?.parentElement;
    if (!scroller) return;
    measure();
    scroller.addEventListener("scroll", measure, { passive: true });
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(scroller);
    return () => {
      scroller.removeEventListener("scroll", measure);
      ro?.disconnect();
    };
  }, [measure]);
  // A list that shrank below the view: the browser clamps the scroll without a scroll event.
  useLayoutEffect(measure, [flat.length, measure]);
  const row = (r: TreeRow, i: number): ReactNode => {
    const node = r.node;
    const style = { paddingLeft: 10 + r.depth * 15, top: i * M_ROW_HEIGHT };
    const isPinned = pinned.has(node.path);
    if (node.type === "dir") {
      return (
        <div
          key={"d:" + node.path}
          className="m-row ft-row ft-folder"
          style={style}
          role="treeitem"
          aria-level={r.depth + 1}
          aria-expanded={r.open}
          data-row={i}
          data-path={node.path}
          {...rowHandlers(node, () => onToggleDir(node.path))}
        >
          <Icon name={r.open ? "chevron-down" : "chevron-right"} size={14} />
          <span className="ft-name">{node.name}</span>
          {isPinned ? <PinMark /> : null}
        </div>
      );
    }
    const badge = extBadge(node.name);
    return (
      <div
        key={"f:" + node.path}
        className={"m-row ft-row ft-file" + (currentPath === node.path ? " active" : "")}
        style={style}
        role="treeitem"
        aria-level={r.depth + 1}
        aria-selected={currentPath === node.path}
        data-row={i}
        data-path={node.path}
        {...rowHandlers(node, () => onOpenFile(node.path))}
      >
        <span className="ft-name">{treeLabel(node.name)}</span>
        {badge ? <span className="ft-badge">{badge}</span> : null}
        {isPinned ? <PinMark /> : null}
      </div>
    );
  };
  const end = Math.min(flat.length, range[1]);
  const drawn: ReactNode[] = [];
  for (let i = range[0]; i < end; i++) drawn.push(row(flat[i], i));
  return (
    <div ref={box} className="m-tree" role="tree" aria-label="文件" style={{ height: flat.length * M_ROW_HEIGHT }}>
      {drawn}
    </div>
  );
});

/** A picture over everything, with its path; a tap anywhere closes it. */
function PictureOverlay({ model, path, onClose }: { model: WorkspaceModel; path: string; onClose(): void }) {
  const [url, setUrl] = useState<string | null>(null);
  const root = model.placeholder ? null : model.root;
  const io = model.io;
  const toast = model.ops.toast;
  useEffect(() => {
    let made: string | null = null;
    let gone = false;
    if (root === null) return;
    void io.readBinary(root, path).then(
      (bytes) => {
        if (gone) return;
        made = imageObjectUrl(bytes, imageType(path));
        setUrl(made);
      },
      () => {
        if (gone) return;
        toast(`打不开这张图片：${path}`, "error");
        onClose();
      },
    );
    return () => {
      gone = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, [io, root, path]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <div className="m-picture" role="dialog" aria-label={pathTitle(path)} onClick={onClose}>
      {url ? <img src={url} alt={path} /> : null}
      <div className="m-picture-path">{path}</div>
    </div>
  );
}
