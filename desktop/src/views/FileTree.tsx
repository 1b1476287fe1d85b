// The file tree of the sidebar: folders and files with pins, folding, row
// actions, a context menu request and moving by drag and drop. Every change
// goes back to the host as a request.

import { memo, useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type DragEvent, type KeyboardEvent, type MouseEvent, type MutableRefObject, type ReactElement } from "react";
import { Icon, type IconName } from "../ui/Icon";
import { acceptsDrop, extBadge, flatRows, treeLabel, type FlatTree, type TreeNode, type TreeRow } from "./fileTree";

export const EXPAND_HOVER_MS = 600;

export interface FileTreeProps {
  nodes: TreeNode[];
  collapsed: ReadonlySet<string>;
  pinned: ReadonlySet<string>;
  currentPath: string | null;
  onToggleDir(path: string): void;
  onSelectFile(path: string, inNewTab: boolean): void;
  onNewNoteIn(folder: string): void;
  onNewFolderIn(folder: string): void;
  onDeleteFile(path: string): void;
  onContextMenu(node: TreeNode, x: number, y: number): void;
  onMovePath?(from: string, targetFolder: string, isDir: boolean): void;
}

interface Drag {
  path: string;
  isDir: boolean;
}

type Requests = Pick<FileTreeProps, "onToggleDir" | "onSelectFile" | "onNewNoteIn" | "onNewFolderIn" | "onDeleteFile" | "onContextMenu" | "onMovePath">;

interface TreeBodyProps {
  nodes: TreeNode[];
  collapsed: ReadonlySet<string>;
  pinned: ReadonlySet<string>;
  currentPath: string | null;
  canMove: boolean;
  requests: MutableRefObject<Requests>;
}

/**
 * The host draws again on every keystroke with fresh callbacks; the rows (one
 * per file of the vault) are drawn again only when what they show changed.
 * The requests go through a ref that always holds the latest callbacks.
 */
export function FileTree(props: FileTreeProps) {
  const requests = useRef<Requests>(props);
  requests.current = props;
  return <TreeBody nodes={props.nodes} collapsed={props.collapsed} pinned={props.pinned} currentPath={props.currentPath} canMove={!!props.onMovePath} requests={requests} />;
}

export const ROW_HEIGHT = 28;
// Rows drawn beyond each edge of the view, so a short scroll shows drawn rows.
const OVERSCAN = 12;
// The view's height before it has been measured (and where nothing lays out).
const FALLBACK_VIEW = 1200;

const TreeBody = memo(function TreeBody({ nodes, collapsed, pinned, currentPath, canMove, requests }: TreeBodyProps) {
  const onMovePath = canMove ? (from: string, to: string, isDir: boolean) => requests.current.onMovePath?.(from, to, isDir) : undefined;
  const dragRef = useRef<Drag | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  const [target, setTarget] = useState<string | null>(null);
  const targetRef = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // The tree draws only the rows in view: a vault of ten thousand notes costs
  // a screenful of rows, whatever its size.
  // A rename by title patches the last rows at the renamed file.
  const lastFlat = useRef<{ nodes: readonly TreeNode[]; collapsed: ReadonlySet<string>; flat: FlatTree } | null>(null);
  const { rows: flat, index: indexOf } = useMemo(() => {
    const made = flatRows(nodes, collapsed, lastFlat.current);
    lastFlat.current = { nodes, collapsed, flat: made };
    return made;
  }, [nodes, collapsed]);
  const rowIndex = (path: string | null, dir = false) => (path === null ? -1 : (indexOf.get(path + (dir ? "/" : "")) ?? -1));
  const box = useRef<HTMLDivElement>(null);
  const [range, setRange] = useState<[number, number]>([0, Math.ceil(FALLBACK_VIEW / ROW_HEIGHT) + OVERSCAN]);
  const measure = useCallback(() => {
    const el = box.current;
    if (!el) return;
    const view = el.clientHeight || FALLBACK_VIEW;
    const first = Math.max(0, Math.floor(el.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.ceil((el.scrollTop + view) / ROW_HEIGHT) + OVERSCAN;
    setRange((r) => (r[0] === first && r[1] === last ? r : [first, last]));
  }, []);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [measure]);
  // A list that shrank below the view: the browser clamps the scroll without a scroll event.
  useLayoutEffect(measure, [flat.length, measure]);

  /** Scrolls row i into view: centred when it was far off, else just enough. */
  const showRow = useCallback((i: number) => {
    const el = box.current;
    if (!el || i < 0) return;
    const view = el.clientHeight || FALLBACK_VIEW;
    const top = i * ROW_HEIGHT;
    if (top >= el.scrollTop && top + ROW_HEIGHT <= el.scrollTop + view) return;
    const far = top < el.scrollTop - view || top > el.scrollTop + 2 * view;
    el.scrollTop = far ? top - (view - ROW_HEIGHT) / 2 : top < el.scrollTop ? top : top + ROW_HEIGHT - view;
    measure();
  }, [measure]);

  // The open note's row is scrolled into view once each time another note
  // opens (or its row first appears), never again while the user scrolls away.
  const revealed = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (currentPath === revealed.current) return;
    const i = rowIndex(currentPath);
    if (currentPath !== null && i < 0) return;
    revealed.current = currentPath;
    showRow(i);
  });

  // Keyboard navigation: the tree holds the focus, one row is the active descendant.
  const [focusPath, setFocusPath] = useState<{ path: string; dir: boolean } | null>(null);
  const focusIndex = focusPath ? rowIndex(focusPath.path, focusPath.dir) : -1;
  const focusRow = (i: number) => {
    const r = flat[Math.max(0, Math.min(flat.length - 1, i))];
    if (!r) return;
    setFocusPath({ path: r.node.path, dir: r.node.type === "dir" });
    showRow(flat.indexOf(r));
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget || flat.length === 0) return;
    const at = focusIndex >= 0 ? focusIndex : Math.max(0, rowIndex(currentPath));
    const row = flat[at];
    const page = Math.max(1, Math.floor((box.current?.clientHeight || FALLBACK_VIEW) / ROW_HEIGHT) - 1);
    const handled = () => {
      e.preventDefault();
      e.stopPropagation();
    };
    switch (e.key) {
      case "ArrowDown":
        handled();
        return focusRow(focusIndex < 0 ? at : at + 1);
      case "ArrowUp":
        handled();
        return focusRow(focusIndex < 0 ? at : at - 1);
      case "Home":
        handled();
        return focusRow(0);
      case "End":
        handled();
        return focusRow(flat.length - 1);
      case "PageDown":
        handled();
        return focusRow(at + page);
      case "PageUp":
        handled();
        return focusRow(at - page);
      case "ArrowRight":
        handled();
        if (row.node.type !== "dir") return focusRow(at);
        if (!row.open) return requests.current.onToggleDir(row.node.path);
        return focusRow(flat[at + 1]?.parent === at ? at + 1 : at);
      case "ArrowLeft":
        handled();
        if (row.node.type === "dir" && row.open) return requests.current.onToggleDir(row.node.path);
        return focusRow(row.parent >= 0 ? row.parent : at);
      case "Enter":
      case " ":
        handled();
        setFocusPath({ path: row.node.path, dir: row.node.type === "dir" });
        if (row.node.type === "dir") return requests.current.onToggleDir(row.node.path);
        return requests.current.onSelectFile(row.node.path, e.ctrlKey || e.metaKey);
      case "ContextMenu":
      case "F10":
        if (e.key === "F10" && !e.shiftKey) return;
        handled();
        {
          const el = box.current?.querySelector(`[data-row="${at}"]`);
          const rect = el?.getBoundingClientRect() ?? box.current?.getBoundingClientRect();
          requests.current.onContextMenu(row.node, (rect?.left ?? 0) + 24, (rect?.top ?? 0) + ROW_HEIGHT / 2);
        }
        return;
    }
  };

  const clearTimer = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const setDropTarget = (t: string | null) => {
    targetRef.current = t;
    setTarget(t);
  };
  const reset = () => {
    clearTimer();
    dragRef.current = null;
    setDragging(null);
    setDropTarget(null);
  };
  useEffect(() => () => clearTimer(), []);

  const over = (e: DragEvent, folder: string, collapsedRow: boolean) => {
    if (!dragRef.current) return;
    e.stopPropagation();
    if (!acceptsDrop(dragRef.current, folder)) {
      if (targetRef.current !== null) {
        clearTimer();
        setDropTarget(null);
      }
      return;
    }
    e.preventDefault();
    e.dataTransfer.dropEffect = "move";
    if (targetRef.current !== folder) {
      setDropTarget(folder);
      clearTimer();
      if (collapsedRow) timer.current = setTimeout(() => requests.current.onToggleDir(folder), EXPAND_HOVER_MS);
    }
  };
  const drop = (e: DragEvent, folder: string) => {
    const d = dragRef.current;
    if (!d) return;
    e.preventDefault();
    e.stopPropagation();
    const ok = acceptsDrop(d, folder);
    reset();
    if (ok) onMovePath?.(d.path, folder, d.isDir);
  };
  const start = (e: DragEvent, node: TreeNode) => {
    if (!onMovePath) return;
    e.stopPropagation();
    dragRef.current = { path: node.path, isDir: node.type === "dir" };
    setDragging(node.path);
    e.dataTransfer.setData("text/plain", node.path);
    e.dataTransfer.effectAllowed = "move";
  };

  const context = (e: MouseEvent, node: TreeNode) => {
    e.preventDefault();
    e.stopPropagation();
    requests.current.onContextMenu(node, e.clientX, e.clientY);
  };

  const drawRow = (r: TreeRow, i: number) => {
    const node = r.node;
    const isPinned = pinned.has(node.path);
    const pad = { paddingLeft: 8 + r.depth * 14, top: i * ROW_HEIGHT };
    const cls = (base: string) =>
      [
        base,
        dragging === node.path ? "dragging" : "",
        target === node.path && node.type === "dir" ? "drop-target" : "",
        currentPath === node.path ? "active" : "",
        i === focusIndex ? "focused" : "",
      ]
        .filter(Boolean)
        .join(" ");
    const common = {
      id: i === focusIndex ? focusId : undefined,
      role: "treeitem",
      "aria-level": r.depth + 1,
      "data-path": node.path,
      "data-row": i,
      draggable: !!onMovePath,
      onDragStart: (e: DragEvent) => start(e, node),
      onDragEnd: reset,
      onContextMenu: (e: MouseEvent) => context(e, node),
    };
    if (node.type === "dir") {
      const open = r.open;
      return (
        <div
          key={"d:" + node.path}
          {...common}
          className={cls("ft-row ft-folder")}
          style={pad}
          aria-expanded={open}
          onDragOver={(e) => over(e, node.path, !open)}
          onDragLeave={() => {
            if (targetRef.current === node.path) {
              clearTimer();
              setDropTarget(null);
            }
          }}
          onDrop={(e) => drop(e, node.path)}
          onClick={() => {
            setFocusPath({ path: node.path, dir: true });
            requests.current.onToggleDir(node.path);
          }}
        >
          <span className="ft-caret">
            <Icon name={open ? "chevron-down" : "chevron-right"} size={14} />
          </span>
          <span className="ft-name">{node.name}</span>
          {isPinned ? <PinMark /> : null}
          <span className="ft-actions">
            <RowAction title="在此新建笔记" icon="file-plus" onAct={() => requests.current.onNewNoteIn(node.path)} />
            <RowAction title="在此新建子文件夹" icon="folder-plus" onAct={() => requests.current.onNewFolderIn(node.path)} />
          </span>
        </div>
      );
    }
    const badge = extBadge(node.name);
    return (
      <div
        key={"f:" + node.path}
        {...common}
        className={cls("ft-row ft-file")}
        style={pad}
        aria-selected={currentPath === node.path}
        title={node.path}
        // Over a file, a drag aims at the folder the file lies in.
        onDragOver={(e) => over(e, r.dropFolder, false)}
        onDrop={(e) => drop(e, r.dropFolder)}
        onClick={(e) => {
          setFocusPath({ path: node.path, dir: false });
          requests.current.onSelectFile(node.path, e.ctrlKey || e.metaKey);
        }}
        onAuxClick={(e) => {
          if (e.button === 1) {
            e.preventDefault();
            requests.current.onSelectFile(node.path, true);
          }
        }}
      >
        <span className="ft-name">{treeLabel(node.name)}</span>
        {badge ? <span className="ft-badge">{badge}</span> : null}
        {isPinned ? <PinMark /> : null}
        <span className="ft-actions">
          <RowAction title="删除" icon="close" onAct={() => requests.current.onDeleteFile(node.path)} />
        </span>
      </div>
    );
  };

  const focusId = useId();
  const first = Math.min(range[0], flat.length);
  const last = Math.min(range[1], flat.length);
  // Drawn: the rows in view, and two more wherever they are: the row being
  // dragged (its element must live until the drag ends) and the focused one.
  // In index order, so a kept row never moves in the page while others come and go.
  const extra = [dragging === null ? -1 : Math.max(rowIndex(dragging), rowIndex(dragging, true)), focusIndex].filter((i, k, a) => i >= 0 && (i < first || i >= last) && a.indexOf(i) === k).sort((x, y) => x - y);
  const shown: ReactElement[] = [];
  for (const i of extra) if (i < first) shown.push(drawRow(flat[i], i));
  for (let i = first; i < last; i++) shown.push(drawRow(flat[i], i));
  for (const i of extra) if (i >= last) shown.push(drawRow(flat[i], i));

  return (
    <div
      ref={box}
      className={"file-tree" + (target === "" ? " drop-target" : "")}
      role="tree"
      aria-label="文件"
      tabIndex={0}
      aria-activedescendant={focusIndex >= 0 ? focusId : undefined}
      onKeyDown={onKeyDown}
      onScroll={measure}
      onDragOver={(e) => over(e, "", false)}
      onDrop={(e) => drop(e, "")}
    >
      <div className="ft-rows" style={{ height: flat.length * ROW_HEIGHT }}>
        {shown}
      </div>
    </div>
  );
});

/** A row's hover action; the click never reaches the row itself. */
function RowAction(p: { title: string; icon: IconName; onAct: () => void }) {
  return (
    <button
      type="button"
      className="ft-act"
      title={p.title}
      aria-label={p.title}
      onClick={(e) => {
        e.stopPropagation();
        p.onAct();
      }}
    >
      <Icon name={p.icon} size={14} />
    </button>
  );
}

/** The mark of a pinned row, in either layout's tree. */
export function PinMark() {
  return (
    <span className="ft-pin" title="已置顶" aria-label="已置顶">
      <Icon name="pin" size={12} />
    </span>
  );
}
