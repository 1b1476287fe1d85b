// The desktop title bar: sidebar toggle and quick actions, the open tabs (or
// the open note's folders), the view switch and the note menu, and inside the
// desktop shell on Windows the window's own buttons and resize edges.

import { useEffect, useMemo, useState } from "react";
import { getShell } from "../sync/shell";
import { pathTitle } from "../views/titles";
import { Icon } from "../ui/Icon";
import type { MenuAnchor, MenuEntry } from "../ui/menus";
import type { WorkspaceModel } from "./model";

/** Inside the desktop shell on Windows (not a phone) the page draws its own window frame. */
function customFrame(): boolean {
  const ua = globalThis.navigator?.userAgent ?? "";
  return getShell() !== null && !/android|iphone|ipad/i.test(ua) && /windows/i.test(ua);
}

export function isPdfPath(path: string | null | undefined): path is string {
  return !!path && /\.pdf$/i.test(path);
}

interface TitleBarProps {
  model: WorkspaceModel;
  onNewNote(): void;
  onNewFolder(): void;
  onCollapseAll(): void;
  noteMenu: MenuEntry[];
  openMenu(a: MenuAnchor): void;
}

function WindowButtons() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const shell = getShell();
    if (!shell) return;
    const read = () =>
      void shell.invoke<boolean>("is_maximized", {}, "window").then(
        (m) => setMaximized(!!m),
        () => undefined,
      );
    read();
    window.addEventListener("resize", read);
    const rootEl = document.documentElement;
    rootEl.classList.add("frameless");
    return () => {
      window.removeEventListener("resize", read);
      rootEl.classList.remove("frameless", "win-maximized");
    };
  }, []);
  useEffect(() => {
    document.documentElement.classList.toggle("win-maximized", maximized);
  }, [maximized]);
  const win = (cmd: string, args: Record<string, unknown> = {}) => void getShell()?.invoke(cmd, args, "window").catch(() => undefined);
  const edges: [string, string][] = [
    ["n", "North"],
    ["s", "South"],
    ["w", "West"],
    ["e", "East"],
    ["nw", "NorthWest"],
    ["ne", "NorthEast"],
    ["sw", "SouthWest"],
    ["se", "SouthEast"],
  ];
  return (
    <>
      <div className="win-buttons">
        <button type="button" className="win-btn" title="最小化" aria-label="最小化" onClick={() => win("minimize")}>
          <Icon name="win-min" stroke={1.1} />
        </button>
        <button
          type="button"
          className="win-btn"
          title={maximized ? "向下还原" : "最大化"}
          aria-label={maximized ? "向下还原" : "最大化"}
          onClick={() => win("toggle_maximize")}
        >
          <Icon name={maximized ? "win-restore" : "win-max"} stroke={1.1} />
        </button>
        <button type="button" className="win-btn danger" title="关闭" aria-label="关闭" onClick={() => win("close")}>
          <Icon name="win-close" stroke={1.1} />
        </button>
      </div>
      {maximized
        ? null
        : edges.map(([k, dir]) => (
            <div
              key={k}
              className={"win-resize win-resize-" + k}
              onPointerDown={(e) => {
                if (e.button === 0) win("start_resize_dragging", { direction: dir });
              }}
            />
          ))}
    </>
  );
}

export function TitleBar({ model, onNewNote, onNewFolder, onCollapseAll, noteMenu, openMenu }: TitleBarProps) {
  const { ops } = model;
  const frame = useMemo(customFrame, []);
  // A PDF in the viewer stands in the note's place, in the breadcrumbs too.
  const pdf = isPdfPath(model.viewerPath) ? model.viewerPath : null;
  const shown = pdf ?? model.mainNote?.path ?? null;
  const segs = shown ? shown.replace(/\.(md|markdown)$/i, "").split("/").filter(Boolean) : [];
  const active = model.activeTab ?? shown;
  const below = (el: HTMLElement, entries: MenuEntry[], right = false) => {
    const r = el.getBoundingClientRect();
    openMenu({ x: right ? r.right - 8 : r.left, y: r.bottom + 4, items: entries });
  };
  const sortEntries: MenuEntry[] = [
    { id: "name", label: "按名称", checked: model.sortMode === "name", run: () => model.setSortMode("name") },
    { id: "mtime", label: "按修改时间", checked: model.sortMode === "mtime", run: () => model.setSortMode("mtime") },
  ];
  return (
    <header className="top-bar" data-tauri-drag-region="">
      <div className="tb-left" data-tauri-drag-region="">
        <button
          type="button"
          className="tb-btn tb-side"
          aria-pressed={model.sidebarOpen}
          title={model.sidebarOpen ? "收起侧边栏（Ctrl+\\）" : "展开侧边栏（Ctrl+\\）"}
          aria-label="切换侧边栏"
          onClick={model.toggleSidebar}
        >
          <Icon name="sidebar" />
        </button>
        <button type="button" className="tb-btn tb-quick" title="新建笔记" aria-label="新建笔记" onClick={onNewNote}>
          <Icon name="file-plus" />
        </button>
        <button type="button" className="tb-btn tb-quick" title="新建文件夹" aria-label="新建文件夹" onClick={onNewFolder}>
          <Icon name="folder-plus" />
        </button>
        <button
          type="button"
          className="tb-btn tb-quick"
          title={model.sortMode === "mtime" ? "排序：按修改时间" : "排序：按名称"}
          aria-label={model.sortMode === "mtime" ? "排序：按修改时间" : "排序：按名称"}
          onClick={(e) => below(e.currentTarget, sortEntries)}
        >
          <Icon name="sort" />
        </button>
        <button type="button" className="tb-btn tb-quick" title="全部折叠" aria-label="全部折叠" onClick={onCollapseAll}>
          <Icon name="collapse" />
        </button>
      </div>
      {model.tabs.length > 0 ? (
        <>
          <div className="tb-tabs" role="tablist" aria-label="打开的笔记" data-tauri-drag-region="">
            {model.tabs.map((t) => {
              const name = t === "" ? "新标签页" : pathTitle(t);
              return (
                <div
                  key={t || "\u0000blank"}
                  role="tab"
                  aria-selected={t === active}
                  className={"tb-tab" + (t === active ? " on" : "")}
                  title={t || "新标签页"}
                  onClick={() => ops.selectTab(t)}
                  onMouseDown={(e) => {
                    if (e.button === 1) e.preventDefault();
                  }}
                  onAuxClick={(e) => {
                    if (e.button === 1) {
                      e.preventDefault();
                      ops.closeTab(t);
                    }
                  }}
                >
                  <span className="tb-tab-name">{name}</span>
                  <button
                    type="button"
                    className="tb-tab-x"
                    title="关闭"
                    aria-label={"关闭 " + name}
                    onClick={(e) => {
                      e.stopPropagation();
                      ops.closeTab(t);
                    }}
                  >
                    <Icon name="close" size={12} />
                  </button>
                </div>
              );
            })}
            <button type="button" className="tb-tab-new" title="新标签页" aria-label="新标签页" onClick={ops.newTab}>
              <Icon name="plus" size={14} />
            </button>
          </div>
          <div className="tb-drag" data-tauri-drag-region="" />
        </>
      ) : (
        <div className="tb-crumb" data-tauri-drag-region="">
          {segs.length === 0 ? (
            <span className="tb-empty">Larko Note</span>
          ) : (
            segs.map((s, i) => (
              <span key={i}>
                {i > 0 ? <span className="tb-sep">/</span> : null}
                <span className={i === segs.length - 1 ? "tb-name" : "tb-dir"}>{s}</span>
              </span>
            ))
          )}
        </div>
      )}
      <div className="tb-actions">
        {model.mainNote && !pdf ? (
          <button
            type="button"
            className="tb-btn tb-mode"
            title={model.viewMode === "edit" ? "阅读视图（Ctrl+E）" : "编辑视图（Ctrl+E）"}
            aria-label="切换阅读 / 编辑"
            onClick={() => model.setViewMode(model.viewMode === "edit" ? "read" : "edit")}
          >
            <Icon name={model.viewMode === "edit" ? "book" : "edit"} />
          </button>
        ) : null}
        {noteMenu.length > 0 ? (
          <button type="button" className="tb-btn tb-more" title="更多操作" aria-label="更多操作" onClick={(e) => below(e.currentTarget, noteMenu, true)}>
            <Icon name="more-vertical" />
          </button>
        ) : null}
      </div>
      {frame ? <WindowButtons /> : null}
    </header>
  );
}
