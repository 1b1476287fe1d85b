// The history panel: the open note's local snapshots and server versions in
// one list, any of them shown beside the present text as a line diff or in
// full, copied, or restored (a restore is itself a snapshot, so it can be
// undone by restoring again).

import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, type ReactElement } from "react";
import type { HistoryEntry } from "../sync/history";
import { Icon } from "../ui/Icon";
import type { ToastFn } from "../workspace/toasts";
import { fullTime, relativeTime, sizeLabel, sourceLabel } from "./labels";
import { lineDiff } from "./lineDiff";

export interface HistorySource {
  /** The note's versions; those marked `earlier` belong to a file the path held before `deletedAt` and come last. */
  entries(path: string): Promise<{ entries: HistoryEntry[]; error: string | null; deletedAt?: number | null }>;
  /** Server versions exist: signed in and the vault known to the server. */
  cloud: boolean;
}

export interface HistoryProps {
  path: string | null;
  current: string;
  history: HistorySource;
  onRestore(path: string, text: string): Promise<void>;
  toast: ToastFn;
  onClose?: () => void;
  /** Changes when the list should be read again (a sync finished) without losing the selection. */
  reloadKey?: unknown;
}

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const SIGN = { same: " ", del: "\u2212", add: "+" } as const;

function DiffBody({ current, version }: { current: string; version: string }) {
  // Typing in the editor changes `current`: the diff follows at low priority.
  const now = useDeferredValue(current);
  const rows = useMemo(() => lineDiff(now, version), [now, version]);
  return (
    <div className="hp-diff" role="table" aria-label="对照">
      {rows.map((r, i) => (
        <div key={i} className={"hp-row hp-" + r.kind} role="row">
          <span className="hp-sign">{SIGN[r.kind]}</span>
          <span className="hp-line">{r.text === "" ? " " : r.text}</span>
        </div>
      ))}
    </div>
  );
}

export function HistoryPanel(p: HistoryProps): ReactElement {
  const { path, current, history, onRestore, toast, onClose, reloadKey } = p;
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [deletedAt, setDeletedAt] = useState<number | null>(null);
  const [selected, setSelected] = useState<HistoryEntry | null>(null);
  const [text, setText] = useState<string | null>(null);
  const [view, setView] = useState<"diff" | "full">("diff");
  const [restoring, setRestoring] = useState(false);
  // Answers for a note no longer shown, or for an older request, are dropped.
  const gen = useRef(0);
  const pick = useRef(0);

  const load = useCallback(async () => {
    if (!path) return;
    const my = ++gen.current;
    setLoading(true);
    try {
      const r = await history.entries(path);
      if (my !== gen.current) return;
      setEntries(r.entries);
      setError(r.error);
      setDeletedAt(r.deletedAt ?? null);
    } catch (e) {
      if (my !== gen.current) return;
      setEntries([]);
      setDeletedAt(null);
      setError(message(e));
    } finally {
      if (my === gen.current) setLoading(false);
    }
  }, [path, history]);

  useEffect(() => {
    setSelected(null);
    setText(null);
    setEntries([]);
    setError(null);
    setDeletedAt(null);
    pick.current++;
    void load();
  }, [path, history]); // eslint-disable-line react-hooks/exhaustive-deps

  const firstKey = useRef(true);
  useEffect(() => {
    if (firstKey.current) {
      firstKey.current = false;
      return;
    }
    void load();
  }, [reloadKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const select = (e: HistoryEntry) => {
    const my = ++pick.current;
    setSelected(e);
    setText(null);
    if (e.deleted) return;
    e.load().then(
      (t) => {
        if (my === pick.current) setText(t);
      },
      (err) => {
        if (my !== pick.current) return;
        toast("读取这一版失败：" + message(err), "error");
        setSelected(null);
      },
    );
  };

  const restore = async () => {
    if (!path || !selected || text === null || restoring) return;
    setRestoring(true);
    try {
      await onRestore(path, text);
      toast("已恢复到 " + relativeTime(selected.at, Date.now()) + " 的版本（Ctrl+Z 或再选一版可以改回来）", "ok");
      pick.current++;
      setSelected(null);
      setText(null);
      void load();
    } catch (e) {
      toast("恢复失败：" + message(e), "error");
    } finally {
      setRestoring(false);
    }
  };

  const copy = async () => {
    if (text === null) return;
    try {
      await navigator.clipboard.writeText(text);
      toast("已复制这一版的全文", "ok");
    } catch (e) {
      toast("复制失败：" + message(e), "error");
    }
  };

  if (!path) {
    return (
      <div className="history-panel">
        <div className="hp-empty">打开一篇笔记，这里会列出它的历史版本。</div>
      </div>
    );
  }

  const now = Date.now();
  const same = text !== null && text === current;
  // The note's own versions; an earlier file's at this path follow a divider and are not counted as the note's.
  const own = entries.filter((e) => !e.earlier);
  const earlier = entries.filter((e) => e.earlier);
  const earlierLabel = "以下是 " + (deletedAt !== null ? fullTime(deletedAt) + " " : "") + "删除之前的同名文件的版本，不是这篇笔记的";
  const item = (e: HistoryEntry) => {
    const size = sizeLabel(e.size);
    const on = selected?.id === e.id;
    return (
      <button
        key={e.id}
        type="button"
        role="option"
        aria-selected={on}
        className={"hp-item" + (on ? " on" : "") + (e.earlier ? " earlier" : "")}
        title={fullTime(e.at) + (size ? " · " + size : "")}
        onClick={() => select(e)}
      >
        <Icon name={e.kind === "local" ? "history" : e.deleted ? "trash" : "cloud"} size={14} />
        <span className="hp-item-main">
          <span className="hp-name">{relativeTime(e.at, now)}</span>
          <span className="hp-src">{sourceLabel(e)}</span>
        </span>
        {size ? <span className="hp-size">{size}</span> : null}
      </button>
    );
  };
  return (
    <div className="history-panel">
      <div className="hp-head">
        <span className="hp-count">{own.length > 0 ? own.length + " 个版本" : loading ? "读取中…" : "没有历史"}</span>
        <button type="button" className="btn hp-refresh" title="重新读取" disabled={loading} onClick={() => void load()}>
          刷新
        </button>
        {onClose ? (
          <button type="button" className="tb-btn" title="关闭" aria-label="关闭" onClick={onClose}>
            <Icon name="close" size={14} />
          </button>
        ) : null}
      </div>
      {error !== null ? <div className="hp-error">{"云端版本读不到：" + error + "（本机快照照常可用）"}</div> : null}
      {!history.cloud ? <div className="hp-hint">本地模式只有本机快照；登录同步后，每台设备推上去的每一版都会在这里。</div> : null}
      {own.length === 0 && !loading ? (
        <div className="hp-empty">还没有历史。每次改动落盘前会自动留一张快照（同一篇 5 分钟一张，保留 30 天）。</div>
      ) : null}
      {entries.length > 0 ? (
        <div className="hp-list" role="listbox" aria-label="历史版本">
          {own.map(item)}
          {earlier.length > 0 ? (
            <div className="hp-divider" role="separator">
              {earlierLabel}
            </div>
          ) : null}
          {earlier.map(item)}
        </div>
      ) : null}
      {selected ? (
        <div className="hp-detail">
          <div className="hp-meta">
            <span>{fullTime(selected.at)}</span> <span>{sourceLabel(selected)}</span>
          </div>
          {selected.earlier ? <div className="hp-hint hp-earlier">{"这一版属于" + (deletedAt !== null ? " " + fullTime(deletedAt) + " " : "") + "删除之前的同名文件，不是这篇笔记的历史。"}</div> : null}
          {selected.deleted ? (
            <div className="hp-hint">这一步是删除，没有内容。选它上面一版可以看到删除前的样子。</div>
          ) : text === null ? (
            <div className="hp-hint">读取中…</div>
          ) : (
            <>
              <div className="hp-tabs" role="tablist">
                <button type="button" role="tab" aria-selected={view === "diff"} className={"hp-tab" + (view === "diff" ? " on" : "")} onClick={() => setView("diff")}>
                  对照
                </button>
                <button type="button" role="tab" aria-selected={view === "full"} className={"hp-tab" + (view === "full" ? " on" : "")} onClick={() => setView("full")}>
                  全文
                </button>
              </div>
              <div className="hp-legend">
                恢复后：<span className="hp-add">加回</span> <span className="hp-del">去掉</span>
              </div>
              <div className="hp-body">
                {same ? <div className="hp-hint">这一版和现在一模一样。</div> : view === "diff" ? <DiffBody current={current} version={text} /> : <pre className="hp-full">{text}</pre>}
              </div>
              <div className="hp-foot">
                <button type="button" className="btn" onClick={() => void copy()}>
                  复制全文
                </button>
                <button type="button" className="btn primary" disabled={same || restoring} onClick={() => void restore()}>
                  恢复到这一版
                </button>
              </div>
            </>
          )}
        </div>
      ) : null}
    </div>
  );
}
