// The desktop workspace: title bar, ribbon, resizable sidebar (the file tree
// or a registered tab), the editor pane (the editors, a file viewer or a
// registered stage view) with its status bar, and the right panel.
// It keeps layout state, pins, folding and the move undo stack; every change
// of the vault goes through the note operations and the root controller.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactElement } from "react";
import { MarkdownEditor } from "../editor/MarkdownEditor";
import { getShell } from "../sync/shell";
import { FileTree } from "../views/FileTree";
import { InlineTitle } from "../views/InlineTitle";
import { buildTree, renamedInTree, vaultDisplayName, vaultLocation, type TreeNode } from "../views/fileTree";
import { lazyNoteTitles } from "../views/titles";
import { Icon } from "../ui/Icon";
import { MenuLayer, type MenuAnchor, type MenuEntry } from "../ui/menus";
import * as N from "./noteOps";
import {
  commandMenuEntries,
  OverlayLayer,
  PaneItems,
  SideHeadItems,
  RibbonButton,
  RibbonButtons,
  SidebarTabButtons,
  sidebarPane,
  stagePane,
  StatusItems,
  useCommandKeys,
  useSidebar,
  useStage,
  viewerPane,
} from "../host/FeatureHost";
import { editorExtras, registry, viewerFor, visibleNow, type HostContext } from "../host/registry";
import { hostService } from "../host/services";
import { resolveTheme } from "./appearance";
import type { WelcomeProps, WorkspaceModel } from "./model";
import { isPdfPath, TitleBar } from "./TitleBar";
import { typingTarget } from "./typing";
import { useEditorLinks } from "./useEditorLinks";
import { useMoveDialog } from "./useMoveDialog";
import { useNoteOpsContext } from "./useNoteOpsContext";
import { SYNC_STATUS_ITEMS } from "./SyncStatusItem";
import "./desktop.css";

export { typingTarget } from "./typing";

export { syncItem } from "./SyncStatusItem";
export { TitleBar } from "./TitleBar";

/** The sidebar tab the workspace draws itself; the others are registered. */
const FILES_TAB = { id: "files", title: "文件", icon: "folder" } as const;

export function Workspace({ model }: { model: WorkspaceModel }): ReactElement {
  const { ops, mainNote } = model;

  // ---- layout
  const side = hostService("useSidebarWidth")();
  const sideW = side.width;
  const [jump, setJump] = useState<{ path: string; line: number } | null>(null);
  const docs = useMemo(() => model.contentIndex.docs, [model.contentIndex, model.indexVersion]);
  const stage = useStage(model);
  const sidebar = useSidebar(FILES_TAB.id, () => hostRef.current);
  const [menu, setMenu] = useState<MenuAnchor | null>(null);
  useEffect(() => {
    const rootEl = document.documentElement;
    rootEl.style.setProperty("--side-w", model.sidebarOpen ? `${sideW}px` : "0px");
  }, [model.sidebarOpen, sideW]);
  useEffect(() => () => void document.documentElement.style.removeProperty("--side-w"), []);

  // ---- pins, folding, recent notes, undo: shared with the phone layout
  const { ctxRef, modelRef, pinned, collapsed, setCollapsed, togglePin, toggleDir, recent, undoStack } = useNoteOpsContext(model);
  const links = useEditorLinks(model, ctxRef, modelRef);

  // ---- tree
  const lastTree = useRef<{ files: readonly string[]; emptyDirs: readonly string[]; sortMode: string; pinned: ReadonlySet<string>; nodes: TreeNode[] } | null>(null);
  const nodes = useMemo(
    () => {
      const opts = { sort: model.sortMode, mtimeOf: model.mtimeOf, pinned, presorted: model.sortMode === "name" };
      // A rename by title changes one row: the tree before it is patched,
      // not built again from every file of the vault.
      const last = lastTree.current;
      const move = last && last.emptyDirs === model.emptyDirs && last.sortMode === model.sortMode && last.pinned === pinned ? model.moveBetween?.(last.files, model.allFiles) : null;
      const made = (move && last && renamedInTree(last.nodes, move.from, move.to, opts)) || buildTree(model.allFiles, model.emptyDirs, opts);
      lastTree.current = { files: model.allFiles, emptyDirs: model.emptyDirs, sortMode: model.sortMode, pinned, nodes: made };
      return made;
    },
    // The listings keep their identity until their content changes, so typing
    // and saves that only change stamps do not rebuild the tree; in "mtime"
    // mode a changed time gives new listings.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [model.allFiles, model.emptyDirs, model.sortMode, pinned],
  );
  const collapseAll = () => {
    const dirs = new Set(ctxRef.current.collapsed.get());
    const walk = (list: TreeNode[]) => {
      for (const n of list)
        if (n.type === "dir") {
          dirs.add(n.path);
          walk(n.children);
        }
    };
    walk(nodes);
    setCollapsed(dirs);
  };
  // Notes open in the editor, other files in the viewer their extension
  // chooses, the rest the way the viewers open paths.
  const openFile = (p: string, newTab = false) => {
    if (/\.(md|markdown)$/i.test(p)) void ops.openNote(p, newTab);
    else if (viewerFor(registry, p)) ops.showViewer(p);
    else void N.openPath(ctxRef.current, p);
  };
  const openAtLine = async (path: string, line: number) => {
    await ops.openNote(path);
    setJump({ path, line });
  };
  const host: HostContext = {
    model,
    overlays: model.overlays,
    openFile,
    openAt: (p, l) => void openAtLine(p, l),
    openWiki: (t) => void N.openWikiTarget(ctxRef.current, t),
    resolveImage: links.resolveImage,
    docs,
    sidebar: { tab: sidebar.tab, show: sidebar.show },
    stage,
  };
  const hostRef = useRef(host);
  hostRef.current = host;
  useCommandKeys(host);
  const moveDialog = useMoveDialog(model, ctxRef);
  const movePrompt = moveDialog.ask;
  const treeMenu = (node: TreeNode, x: number, y: number) => {
    const pinLabel = pinned.has(node.path) ? "取消置顶" : "置顶";
    const c = ctxRef.current;
    const extra = commandMenuEntries(host, node.type === "dir" ? "folder" : "file", node.path);
    const items: MenuEntry[] =
      node.type === "dir"
        ? [
            ...extra,
            { id: "new-note", label: "在此新建笔记", icon: "file-plus", run: () => void ops.createNote(node.path) },
            { id: "new-folder", label: "在此新建子文件夹", icon: "folder-plus", run: () => void N.createFolder(c, node.path) },
            { type: "sep", id: "s1" },
            { id: "pin", label: pinLabel, icon: "pin", run: () => togglePin(node.path) },
            { id: "rename", label: "重命名…", icon: "edit", run: () => void N.renameFolder(c, node.path) },
            { id: "move", label: "移动到…", icon: "move", run: () => void movePrompt(node.path, true) },
            { id: "copy", label: "复制路径", icon: "copy", run: () => void N.copyPath(c, node.path) },
            { type: "sep", id: "s2" },
            { id: "del", label: "删除文件夹", icon: "trash", danger: true, run: () => void N.deleteFolder(c, node.path) },
          ]
        : [
            ...extra,
            { id: "open", label: "打开", icon: "file", run: () => openFile(node.path, false) },
            { id: "open-tab", label: "在新标签打开", icon: "plus", run: () => openFile(node.path, true) },
            ...(/\.(md|markdown)$/i.test(node.path)
              ? [{ id: "open-split", label: "在右侧打开", icon: "sidebar", run: () => void ops.openSplit(node.path) } as MenuEntry]
              : []),
            { type: "sep", id: "s1" },
            { id: "pin", label: pinLabel, icon: "pin", run: () => togglePin(node.path) },
            { id: "rename", label: "重命名…", icon: "edit", run: () => void N.renameNotePrompt(c, node.path) },
            { id: "move", label: "移动到…", icon: "move", run: () => void movePrompt(node.path, false) },
            { id: "copy", label: "复制路径", icon: "copy", run: () => void N.copyPath(c, node.path) },
            { type: "sep", id: "s2" },
            { id: "del", label: "删除", icon: "trash", danger: true, run: () => void N.deleteNote(c, node.path) },
          ];
    setMenu({ x, y, items });
  };

  const pdfShown = isPdfPath(model.viewerPath);
  const noteCommands = mainNote && !pdfShown ? commandMenuEntries(host, "note", mainNote.path) : [];
  const noteMenu: MenuEntry[] = mainNote && !pdfShown
    ? [
        ...noteCommands,
        ...(noteCommands.length > 0 ? [{ type: "sep", id: "s1" } as MenuEntry] : []),
        { id: "rename", label: "重命名…", icon: "edit", run: () => void N.renameNotePrompt(ctxRef.current, mainNote.path) },
        { id: "move", label: "移动到…", icon: "move", run: () => void movePrompt(mainNote.path, false) },
        { id: "copy", label: "复制路径", icon: "copy", run: () => void N.copyPath(ctxRef.current, mainNote.path) },
        ...(getShell() && N.isFolderVault(model.placeholder ? null : model.root)
          ? [{ id: "reveal", label: "在文件夹中显示", icon: "folder", run: () => void N.reveal(ctxRef.current, mainNote.path) } as MenuEntry]
          : []),
        { type: "sep", id: "s2" },
        { id: "del", label: "删除", icon: "trash", danger: true, run: () => void N.deleteNote(ctxRef.current, mainNote.path) },
      ]
    : [];

  // ---- keys: Ctrl+Z undoes the last move outside the editor and fields; Escape closes the menu
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "z") {
        // Not while typing, and not behind an open prompt, confirm or menu.
        if (typingTarget(document.activeElement) || undoStack.length === 0) return;
        if (document.querySelector(".dlg-mask, .ctx-mask, .welcome-mask")) return;
        e.preventDefault();
        void N.undoMove(ctxRef.current);
      } else if (e.key === "Escape" && menu) {
        e.preventDefault();
        setMenu(null);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menu]);

  const dark = resolveTheme(model.appearance.theme) === "dark";
  const paletteState = useMemo(
    () => ({ vaultActive: !model.placeholder, splitOpen: !!model.splitNote, theme: dark ? ("dark" as const) : ("light" as const), version: hostService("appVersion"), signedIn: !!model.account, noteOpen: !!mainNote }),
    [model.placeholder, model.splitNote, dark, model.account, mainNote],
  );
  // Without a vault, "new note" first makes one.
  const newNoteOrVault = () => void (modelRef.current.placeholder ? ops.vaults.create() : ops.createNote(""));
  const openFromPalette = useCallback((p: string) => void modelRef.current.ops.openNote(p), []);
  const paletteActions = {
    "new-note": newNoteOrVault,
    "new-folder": () => void N.createFolder(ctxRef.current, ""),
    split: () => (modelRef.current.splitNote ? ops.closeSplit() : void ops.openSplit()),
    "toggle-theme": () => model.toggleTheme(),
    settings: () => model.setSettingsOpen(true),
  };
  const palette = hostService("usePalette")({
    state: paletteState,
    actions: paletteActions,
    registered: visibleNow(registry.commands, host)
      .filter((c) => !c.hidden)
      .map((c) => ({ id: c.id, label: c.title, run: () => void c.run(host) })),
    docs,
    recent,
    onOpenNote: openFromPalette,
    openSettings: () => modelRef.current.setSettingsOpen(true),
  });
  const RightSide = hostService("RightSide");
  const wikiTitles = useMemo(() => lazyNoteTitles(model.files), [model.files]);
  const viewer = viewerPane(host);
  const sidePane = sidebarPane(host, sidebar.seeds);
  const stageView = stagePane(host);

  return (
    <>
      <TitleBar
        model={model}
        onNewNote={newNoteOrVault}
        onNewFolder={() => void N.createFolder(ctxRef.current, "")}
        onCollapseAll={collapseAll}
        noteMenu={noteMenu}
        openMenu={setMenu}
      />
      <main className="app-frame desk">
        <nav className="ribbon" aria-label="功能栏">
          <SidebarTabButtons ctx={host} own={[FILES_TAB]} />
          <RibbonButtons ctx={host} />
          <div className="rb-spacer" />
          <RibbonButtons ctx={host} bottom />
          <RibbonButton title="设置（Ctrl+,）" label="设置" icon="settings" onClick={() => model.setSettingsOpen(true)} />
          <RibbonButton title={dark ? "切换浅色" : "切换深色"} label="切换主题" icon={dark ? "sun" : "moon"} onClick={model.toggleTheme} />
        </nav>
        <aside
          className={"sidebar" + (model.sidebarOpen ? "" : " collapsed")}
          style={model.sidebarOpen ? { width: sideW, minWidth: sideW, maxWidth: sideW } : { width: 0 }}
        >
          {model.sidebarOpen ? (
            <>
              <div className="side-head">
                <button
                  type="button"
                  className="vault-btn"
                  title="切换笔记库 / 绑定文件夹"
                  onClick={(e) => {
                    const r = e.currentTarget.getBoundingClientRect();
                    const items: MenuEntry[] = model.vaults.map((v) => ({
                      id: "vault-" + v.id,
                      label: vaultDisplayName(v),
                      hint: vaultLocation(v),
                      icon: v.id === model.vault.id ? "check" : undefined,
                      run: () => v.id !== model.vault.id && ops.switchVault(v.id),
                    }));
                    items.push(...hostService("vaultMenuTail")(model, host));
                    setMenu({ x: r.left, y: r.bottom + 4, items });
                  }}
                >
                  <span className="vault-name">{vaultDisplayName(model.vault)}</span>
                  <Icon name="chevron-down" size={14} />
                </button>
                <SideHeadItems ctx={host} />
              </div>
              <div className="side-body">
                {sidePane}
                {/* Another tab's pane parks the tree instead of removing it:
                    taking a large vault's tree out of the page and building
                    it again cost a long task on every switch. */}
                <div className={"side-files" + (sidePane ? " parked" : "")}>
                  <FileTree
                    nodes={nodes}
                    collapsed={collapsed}
                    pinned={pinned}
                    currentPath={model.viewerPath ?? mainNote?.path ?? null}
                    onToggleDir={toggleDir}
                    onSelectFile={openFile}
                    onNewNoteIn={(f) => void ops.createNote(f)}
                    onNewFolderIn={(f) => void N.createFolder(ctxRef.current, f)}
                    onDeleteFile={(p) => void N.deleteNote(ctxRef.current, p)}
                    onContextMenu={treeMenu}
                    onMovePath={(from, to, isDir) => void N.moveEntry(ctxRef.current, from, to, isDir)}
                  />
                  {model.allFiles.length === 0 && model.emptyDirs.length === 0 ? (
                    <div className="side-empty">还没有笔记。可「新建笔记」或从 Obsidian 一键导入。</div>
                  ) : null}
                </div>
              </div>
              <div {...side.handleProps} />
            </>
          ) : null}
        </aside>
        <section className="editor-pane">
          <div className={"editor-stage" + (stageView ? " stage-frame" : "")}>
            {stageView}
            <div className={"editor-split" + (model.splitNote ? " on" : "")} hidden={!!stageView}>
              <div className="editor-col">
                {viewer ? (
                  viewer
                ) : mainNote ? (
                  <>
                    <InlineTitle path={mainNote.path} doc={mainNote.text} onRename={(p, name) => void N.renameNote(ctxRef.current, p, name)} />
                    <MarkdownEditor
                      doc={mainNote.text}
                      currentPath={mainNote.path}
                      noteKey={model.mainKey}
                      editorId="main"
                      jumpTo={jump && jump.path === mainNote.path ? jump : null}
                      onEdit={ops.edit}
                      mode={model.viewMode}
                      onModeChange={model.setViewMode}
                      livePreviewOn={model.prefs.livePreview}
                      theme={dark ? "dark" : "light"}
                      wikiTitles={wikiTitles}
                      {...links}
                      {...editorExtras(host)}
                    />
                  </>
                ) : (
                  <div className="stage-empty">{model.placeholder ? "还没有笔记库" : "打开或新建一篇笔记"}</div>
                )}
              </div>
              {model.splitNote ? (
                <div className="editor-col split">
                  <div className="split-head">
                    <span>{model.splitNote.path === mainNote?.path ? "实时预览" : model.splitNote.path}</span>
                    <button type="button" className="tb-btn" title="关闭右栏" aria-label="关闭右栏" onClick={ops.closeSplit}>
                      <Icon name="close" size={14} />
                    </button>
                  </div>
                  <MarkdownEditor
                    doc={model.splitNote.path === mainNote?.path ? mainNote.text : model.splitNote.text}
                    currentPath={model.splitNote.path}
                    noteKey={model.splitNote.path === mainNote?.path ? undefined : model.splitKey}
                    editorId="split"
                    onEdit={ops.edit}
                    readOnlyPreview={model.splitNote.path === mainNote?.path}
                    theme={dark ? "dark" : "light"}
                    {...links}
                  />
                </div>
              ) : null}
            </div>
          </div>
          <footer className="status-bar">
            <div className="st-right">
              <StatusItems ctx={host} core={SYNC_STATUS_ITEMS} />
            </div>
          </footer>
          <PaneItems ctx={host} />
        </section>
        <RightSide host={host} openWiki={(t) => void N.openWikiTarget(ctxRef.current, t)} />
      </main>
      <MenuLayer anchor={menu} onClose={() => setMenu(null)} />
      <OverlayLayer ctx={host} />
      {palette.element}
      {moveDialog.element}
    </>
  );
}

const WELCOME_CHOICES = [
  { key: "folder", icon: "folder", title: "打开本地文件夹", desc: "选择电脑上的任意文件夹，直接作为笔记库使用", primary: true },
  { key: "import", icon: "file-plus", title: "从 Obsidian 导入", desc: "选择你的 Obsidian 库文件夹，一键搬进来", primary: false },
  { key: "blank", icon: "plus", title: "新建空白库", desc: "从零开始，创建一个全新的笔记空间", primary: false },
] as const;

export function Welcome(p: WelcomeProps): ReactElement {
  const run = { folder: p.onOpenFolder, import: p.onImport, blank: p.onBlank };
  // The card stands over an empty frame: nothing of the workspace (its keys,
  // its views) lives behind it. The desktop keeps its title bar above.
  const phone = p.model.mobile;
  const noop = () => undefined;
  return (
    <>
      {phone ? null : <TitleBar model={p.model} onNewNote={p.onBlank} onNewFolder={noop} onCollapseAll={noop} noteMenu={[]} openMenu={noop} />}
      <main className="app-frame welcome-frame" />
      <div className={"welcome-mask" + (phone ? " phone" : "")}>
        <section className="welcome-card" role="dialog" aria-labelledby="welcome-title">
          <div className="welcome-logo" aria-hidden="true">
            <Icon name="book" size={32} />
          </div>
          <h1 id="welcome-title">欢迎使用 Larko Note</h1>
          <p className="welcome-sub">本地优先 · 多端同步 · 纯 Markdown。选择一种方式开始：</p>
          <div className="welcome-cards">
            {WELCOME_CHOICES.map((c) => (
              <button key={c.key} type="button" className={"welcome-item" + (c.primary ? " primary" : "")} onClick={run[c.key]}>
                <span className="wi-icon">
                  <Icon name={c.icon} size={22} />
                </span>
                <span className="wi-title">{c.title}</span>
                <span className="wi-desc">{c.desc}</span>
              </button>
            ))}
          </div>
          <div className="welcome-foot">
            <button type="button" className="btn" onClick={p.onSkip}>
              跳过，先随便看看
            </button>
            <button type="button" className="btn" onClick={p.onLogin}>
              已有账号？登录同步
            </button>
          </div>
        </section>
      </div>
    </>
  );
}
