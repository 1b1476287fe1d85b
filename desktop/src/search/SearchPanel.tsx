// The sidebar's search pane and tag pane.

import { memo, useDeferredValue, useEffect, useMemo, useReducer, useRef, useState, type ReactElement } from "react";
import { Icon } from "../ui/Icon";
import { noteTitle } from "../editor/links";
import { rankNotes, searchIndexReady, warmSearchIndex } from "./searchIndex";
import { tagIndex, type Doc } from "./text";
import "./search.css";

export const SEARCH_PANE_LIMIT = 60;

export interface SearchSeed {
  text: string;
  n: number;
}

export interface SearchPanelProps {
  docs: readonly Doc[];
  /** The vault's notes are still being read: the list is not whole yet. */
  loading?: boolean;
  currentPath: string | null;
  onOpen(path: string): void;
  onOpenAt?(path: string, line: number): void;
  seed?: SearchSeed | null;
}

function folderOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

/**
 * Whether the index of `docs` is ready; when it is not, it is built in slices
 * (typing goes on meanwhile) and the caller renders again once it is.
 */
export function useSearchIndexReady(docs: readonly Doc[]): boolean {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const ready = searchIndexReady(docs);
  useEffect(() => {
    if (ready) return;
    let live = true;
    void warmSearchIndex(docs).then(() => live && bump());
    return () => {
      live = false;
    };
  }, [docs, ready]);
  return ready;
}

const Results = memo(function Results({ docs, loading, query, currentPath, onOpen, onOpenAt }: Omit<SearchPanelProps, "seed"> & { query: string }) {
  const ready = useSearchIndexReady(docs);
  const hits = useMemo(() => (ready ? rankNotes(docs, query, SEARCH_PANE_LIMIT) : []), [docs, query, ready]);
  if (query.trim() && (!ready || (loading && hits.length === 0))) return <div className="sp-empty">正在建立索引…</div>;
  if (!query.trim()) {
    return (
      <div className="sp-tip">
        支持 <code>"精确短语"</code>、<code>path:目录</code>、<code>tag:标签</code>
      </div>
    );
  }
  if (hits.length === 0) return <div className="sp-empty">没有匹配的笔记</div>;
  return (
    <>
      <div className="sp-count">{hits.length} 篇匹配</div>
      <ul className="sp-results">
        {hits.map((h) => {
          const folder = folderOf(h.path);
          return (
            <li key={h.path} className={"sp-hit" + (h.path === currentPath ? " active" : "")} title={h.path}>
              <button type="button" className="sp-head" onClick={() => onOpen(h.path)}>
                <span className="sp-title">{noteTitle(h.path)}</span>
                {folder ? <span className="sp-folder">{folder}</span> : null}
              </button>
              {h.preview.map((l) => (
                <button
                  key={l.line}
                  type="button"
                  className="sp-line"
                  title={"跳到第 " + l.line + " 行"}
                  onClick={() => (onOpenAt ? onOpenAt(h.path, l.line) : onOpen(h.path))}
                >
                  <span className="sp-ln">{l.line}</span>
                  <span className="sp-text">{l.text}</span>
                </button>
              ))}
            </li>
          );
        })}
      </ul>
    </>
  );
});

export function SearchPanel({ docs, loading, currentPath, onOpen, onOpenAt, seed }: SearchPanelProps): ReactElement {
  const [query, setQuery] = useState(seed?.text ?? "");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  useEffect(() => {
    if (seed) setQuery(seed.text);
  }, [seed?.n]); // eslint-disable-line react-hooks/exhaustive-deps
  // The field follows every key; the result list catches up.
  const deferred = useDeferredValue(query);
  return (
    <div className="sp-panel">
      <input
        ref={input}
        type="search"
        className="sp-input"
        placeholder="搜索全部笔记…"
        aria-label="搜索全部笔记"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <div className={"sp-body" + (deferred !== query ? " stale" : "")}>
        <Results docs={docs} loading={loading} query={deferred} currentPath={currentPath} onOpen={onOpen} onOpenAt={onOpenAt} />
      </div>
    </div>
  );
}

export interface TagPickerProps {
  docs: readonly Doc[];
  onPick(tag: string): void;
}

const collator = new Intl.Collator("zh-Hans-CN");

/** Tags with their note counts: most notes first, ties in the Chinese collation. */
export function sortedTags(docs: readonly Doc[]): { tag: string; count: number }[] {
  return [...tagIndex(docs)].map(([tag, paths]) => ({ tag, count: paths.length })).sort((a, b) => b.count - a.count || collator.compare(a.tag, b.tag));
}

export function filterTags<T extends { tag: string }>(list: readonly T[], filter: string): T[] {
  const f = filter.trim().replace(/^#/, "").toLowerCase();
  return f ? list.filter((t) => t.tag.toLowerCase().includes(f)) : [...list];
}

export function TagPicker({ docs, onPick }: TagPickerProps): ReactElement {
  const [filter, setFilter] = useState("");
  const all = useMemo(() => sortedTags(docs), [docs]);
  const shown = useMemo(() => filterTags(all, filter), [all, filter]);
  return (
    <div className="sp-panel sp-tags">
      <div className="sp-filter">
        <input type="search" className="sp-input" placeholder="筛选标签" aria-label="筛选标签" value={filter} onChange={(e) => setFilter(e.target.value)} />
        {filter ? (
          <button type="button" className="sp-clear" aria-label="清空" title="清空" onClick={() => setFilter("")}>
            <Icon name="close" size={14} />
          </button>
        ) : null}
      </div>
      {shown.length === 0 ? (
        <div className="sp-empty">{filter.trim() ? "没有匹配的标签" : "还没有标签。在笔记里写 #标签 即可。"}</div>
      ) : (
        <ul className="sp-tag-list">
          {shown.map((t) => (
            <li key={t.tag}>
              <button type="button" className="sp-tag" title={"搜索 #" + t.tag} onClick={() => onPick(t.tag)}>
                <Icon name="tag" size={14} />
                <span className="sp-tag-name">{t.tag}</span>
                <span className="sp-tag-count">{t.count}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
