// The file tree of the sidebar: folders and files with pins, folding, row
// actions, a context menu request and moving by drag and drop. Every change
// goes back to the host as a request.

import { memo, useEffect, useRef, useState, type DragEvent, type MouseEvent, type MutableRefObject } from "react";
import { Icon, type IconName } from "../ui/Icon";
import { acceptsDrop, extBadge, treeLabel, type TreeNode } from "./fileTree";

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

const TreeBody = memo(function TreeBody({ nodes, collapsed, pinned, currentPath, canMove, requests }: TreeBodyProps) {
  const onMovePath = canMove ? (from: string, to: string, isDir: boolean) => requests.current.onMovePath?.(from, to, isDir) : undefined;
  const dragRef = useRef<Drag | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  const [target, setTarget] = useState<string | null>(null);
  const targetRef = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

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

  const rows = (list: TreeNode[], depth: number) =>
    list.map((node) => {
      const isPinned = pinned.has(node.path);
      const pad = { paddingLeft: 8 + depth * 14 };
      const cls = (base: string) =>
        [base, dragging === node.path ? "dragging" : "", target === node.path ? "drop-target" : "", currentPath === node.path ? "active" : ""]
          .filter(Boolean)
          .join(" ");
      if (node.type === "dir") {
        const open = !collapsed.has(node.path);
        return (
          <div
            key={"d:" + node.path}
            className={"ft-dir" + (open ? " open" : "")}
            onDragOver={open ? (e) => over(e, node.path, false) : undefined}
            onDrop={open ? (e) => drop(e, node.path) : undefined}
          >
            <div
              className={cls("ft-row ft-folder")}
              style={pad}
              role="treeitem"
              aria-expanded={open}
              data-path={node.path}
              draggable={!!onMovePath}
              onDragStart={(e) => start(e, node)}
              onDragEnd={reset}
              onDragOver={(e) => over(e, node.path, !open)}
              onDragLeave={() => {
                if (targetRef.current === node.path) {
                  clearTimer();
                  setDropTarget(null);
                }
              }}
              onDrop={(e) => drop(e, node.path)}
              onClick={() => requests.current.onToggleDir(node.path)}
              onContextMenu={(e) => context(e, node)}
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
            {open && node.children.length > 0 ? <div role="group">{rows(node.children, depth + 1)}</div> : null}
          </div>
        );
      }
      const badge = extBadge(node.name);
      return (
        <div
          key={"f:" + node.path}
          className={cls("ft-row ft-file")}
          style={pad}
          role="treeitem"
          aria-selected={currentPath === node.path}
          data-path={node.path}
          title={node.path}
          draggable={!!onMovePath}
          onDragStart={(e) => start(e, node)}
          onDragEnd={reset}
          onClick={(e) => requests.current.onSelectFile(node.path, e.ctrlKey || e.metaKey)}
          onAuxClick={(e) => {
            if (e.button === 1) {
              e.preventDefault();
              requests.current.onSelectFile(node.path, true);
            }
          }}
          onContextMenu={(e) => context(e, node)}
        >
          <span className="ft-name">{treeLabel(node.name)}</span>
          {badge ? <span className="ft-badge">{badge}</span> : null}
          {isPinned ? <PinMark /> : null}
          <span className="ft-actions">
            <RowAction title="删除" icon="close" onAct={() => requests.current.onDeleteFile(node.path)} />
          </span>
        </div>
      );
    });

  return (
    <div
      className={"file-tree" + (target === "" ? " drop-target" : "")}
      role="tree"
      aria-label="文件"
      onDragOver={(e) => over(e, "", false)}
      onDrop={(e) => drop(e, "")}
    >
      {rows(nodes, 0)}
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
