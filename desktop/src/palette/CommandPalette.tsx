// The palette overlay (search, quick switcher, commands) and the two small
// dialogs that share its look: the tag dialog and the move dialog.

import { useEffect, useMemo, useRef, useState, type ReactElement, type ReactNode } from "react";
import { tagIndex, type Doc } from "../search/text";
import { useSearchIndexReady } from "../search/SearchPanel";
import { commandRows, searchRows, switcherRows, type PaletteCommand, type PaletteMode, type PaletteRow } from "./fuzzy";
import "./palette.css";

const PLACEHOLDER: Record<PaletteMode, string> = {
  search: "全库搜索…（支持 \"精确短语\"、path:目录）",
  switcher: "输入笔记名快速切换…",
  commands: "输入命令名…",
};

export interface CommandPaletteProps {
  mode: PaletteMode;
  docs: readonly Doc[];
  recent: readonly string[];
  commands: readonly PaletteCommand[];
  onOpenNote(path: string): void;
  onClose(): void;
}

function highlight(title: string, ranges: readonly [number, number][]): ReactNode {
  if (ranges.length === 0) return title;
  const out: ReactNode[] = [];
  let at = 0;
  ranges.forEach(([s, e], i) => {
    if (s > at) out.push(title.slice(at, s));
    out.push(
      <mark key={i} className="pi-hit">
        {title.slice(s, e)}
      </mark>,
    );
    at = e;
  });
  if (at < title.length) out.push(title.slice(at));
  return out;
}

export function CommandPalette({ mode, docs, recent, commands, onOpenNote, onClose }: CommandPaletteProps): ReactElement {
  const [query, setQuery] = useState("");
  const [sel, setSel] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => {
    setQuery("");
    setSel(0);
    input.current?.focus();
  }, [mode]);
  const indexReady = useSearchIndexReady(docs);
  const building = mode === "search" && query.trim() !== "" && !indexReady;
  const rows: PaletteRow[] = useMemo(() => {
    if (mode === "commands") return commandRows(commands, query);
    if (mode === "switcher") return switcherRows(docs, recent, query, onOpenNote);
    return building ? [] : searchRows(docs, query, onOpenNote);
  }, [mode, commands, docs, recent, query, onOpenNote, building]);
  const choose = (r: PaletteRow | undefined) => {
    if (!r) return;
    onClose();
    r.run();
  };
  useEffect(() => {
    list.current?.querySelector(".palette-item.active")?.scrollIntoView?.({ block: "nearest" });
  }, [sel]);
  return (
    <div
      className="dlg-mask palette-mask"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="palette-card" role="dialog" aria-modal="true" aria-label={PLACEHOLDER[mode]}>
        <input
          ref={input}
          className="palette-input"
          placeholder={PLACEHOLDER[mode]}
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setSel(0);
          }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") {
              e.preventDefault();
              setSel((s) => Math.min(rows.length - 1, s + 1));
            } else if (e.key === "ArrowUp") {
              e.preventDefault();
              setSel((s) => Math.max(0, s - 1));
            } else if (e.key === "Enter") {
              e.preventDefault();
              if (!e.nativeEvent.isComposing) choose(rows[sel]);
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              onClose();
            }
          }}
        />
        {rows.length === 0 ? (
          <div className="palette-empty">{building ? "正在建立索引…" : "无结果"}</div>
        ) : (
          <ul className="palette-list" ref={list} role="listbox">
            {rows.map((r, i) => (
              <li
                key={r.key}
                role="option"
                aria-selected={i === sel}
                className={"palette-item" + (i === sel ? " active" : "")}
                // A real pointer movement selects; a list appearing under a resting pointer does not.
                onMouseMove={() => i !== sel && setSel(i)}
                onClick={() => choose(r)}
              >
                <div className="pi-title">{highlight(r.title, r.ranges)}</div>
                {r.preview.map((p, k) => (
                  <div key={k} className="pi-preview">
                    {p}
                  </div>
                ))}
              </li>
            ))}
          </ul>
        )}
        <div className="palette-foot">↑↓ 选择 · Enter 打开 · Esc 关闭</div>
      </div>
    </div>
  );
}

export interface TagDialogProps {
  docs: readonly Doc[];
  onPick(tag: string): void;
  onClose(): void;
}

/** Tags by the number of notes carrying them, most first, ties in order of collection. */
export function tagChips(docs: readonly Doc[]): { tag: string; count: number }[] {
  return [...tagIndex(docs)].map(([tag, paths]) => ({ tag, count: paths.length })).sort((a, b) => b.count - a.count);
}

export function TagDialog({ docs, onPick, onClose }: TagDialogProps): ReactElement {
  const chips = useMemo(() => tagChips(docs), [docs]);
  return (
    <div
      className="dlg-mask"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="dlg-card trash-card" role="dialog" aria-modal="true" aria-label="标签">
        <div className="dlg-title">标签</div>
        {chips.length === 0 ? (
          <div className="dlg-desc">还没有标签。在笔记里写 #标签 即可。</div>
        ) : (
          <div className="tag-cloud">
            {chips.map((c) => (
              <button key={c.tag} type="button" className="tag-chip" onClick={() => onPick(c.tag)}>
                #{c.tag} <span className="tag-count">{c.count}</span>
              </button>
            ))}
          </div>
        )}
        <div className="dlg-actions">
          <button type="button" className="btn" onClick={onClose}>
            关闭
          </button>
        </div>
      </div>
    </div>
  );
}

const collator = new Intl.Collator("zh-Hans-CN");

/** Every folder holding an empty-folder marker and every ancestor folder of every note, once, in the Chinese collation. */
export function folderList(notes: readonly string[], emptyDirs: readonly string[]): string[] {
  const set = new Set<string>();
  for (const d of emptyDirs) {
    const parts = d.split("/").filter(Boolean);
    for (let i = 1; i <= parts.length; i++) set.add(parts.slice(0, i).join("/"));
  }
  for (const p of notes) {
    const parts = p.split("/");
    for (let i = 1; i < parts.length; i++) set.add(parts.slice(0, i).join("/"));
  }
  return [...set].sort(collator.compare);
}

/** The move dialog's choices: the root ("") and every folder, minus the moved folder and all below it. */
export function moveChoices(source: string, isFolder: boolean, folders: readonly string[]): string[] {
  const out = [""];
  for (const f of folders) {
    if (isFolder && (f === source || f.startsWith(source + "/"))) continue;
    out.push(f);
  }
  return out;
}

export function parentFolder(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

export interface MoveDialogProps {
  source: string;
  isFolder: boolean;
  folders: readonly string[];
  onPick(folder: string): void;
  onClose(): void;
}

export function MoveDialog({ source, isFolder, folders, onPick, onClose }: MoveDialogProps): ReactElement {
  const name = source.slice(source.lastIndexOf("/") + 1);
  const here = parentFolder(source);
  const choices = moveChoices(source, isFolder, folders);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onClose();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div
      className="dlg-mask"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="dlg-card move-card" role="dialog" aria-modal="true" aria-label="移动到">
        <div className="dlg-title">{"移动「" + name + "」到…"}</div>
        <ul className="move-list">
          {choices.map((f) => (
            <li key={f || "\u0000root"}>
              <button type="button" className={"move-item" + (f === here ? " here" : "")} disabled={f === here} onClick={() => onPick(f)}>
                <span className="move-item-name">{f === "" ? "库根目录" : f}</span>
                {f === here ? <span className="move-item-tag">当前位置</span> : null}
              </button>
            </li>
          ))}
        </ul>
        {choices.length === 1 ? <div className="dlg-desc">还没有别的文件夹。先用「新建文件夹」建一个。</div> : null}
        <div className="dlg-actions">
          <button type="button" className="btn" onClick={onClose}>
            取消
          </button>
        </div>
      </div>
    </div>
  );
}
