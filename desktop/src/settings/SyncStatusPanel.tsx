// What is still missing on the server right now, file by file, and the two
// decisions of the mass-delete guard.

import { useMemo, useState } from "react";
import { Icon } from "../ui/Icon";
import { displayOrder, STATE_LABELS, summarize, type FileSyncState } from "./syncStatus";

export interface MassDeleteRecord {
  missing: number;
  known: number;
  paths: string[];
}

export interface SyncStatusPanelProps {
  loading: boolean;
  /** Files read so far during a recount, and how many there are. */
  progress?: { done: number; total: number } | null;
  list: readonly FileSyncState[];
  errors: readonly string[];
  massDelete: MassDeleteRecord | null;
  syncing: boolean;
  busy: boolean;
  onRefresh(): void;
  onSyncNow(): void;
  onRestoreMissing(): void;
  onConfirmDeletes(): void;
  onOpen(path: string): void;
  onClose(): void;
}

/** Rows drawn at first: a vault of thousands shows its counts at once, and its rows on asking. */
export const ROWS_SHOWN = 500;

export function SyncStatusPanel(p: SyncStatusPanelProps) {
  const sum = useMemo(() => summarize(p.list), [p.list]);
  const rows = useMemo(() => displayOrder(p.list), [p.list]);
  const [shown, setShown] = useState(ROWS_SHOWN);
  const md = p.massDelete;
  return (
    <div className="dlg-mask" onMouseDown={(e) => e.target === e.currentTarget && p.onClose()}>
      <div className="ss-card" role="dialog" aria-modal="true" aria-label="同步状态">
        <header className="set-head">
          <h2>同步状态</h2>
          <button type="button" className="tb-btn" title="关闭" aria-label="关闭" onClick={p.onClose}>
            <Icon name="close" size={16} />
          </button>
        </header>
        <div className="ss-summary">
          <span className={"ss-count" + (sum.pending > 0 ? " hot" : "")}>待推送 {sum.pending}</span>
          {sum.conflict > 0 ? <span className="ss-count hot">冲突 {sum.conflict}</span> : null}
          <span className="ss-count">已同步 {sum.synced}</span>
          <span className="ss-spacer" />
          <button type="button" className="btn" disabled={p.loading} onClick={p.onRefresh}>
            {p.loading ? "统计中…" : "重新统计"}
          </button>
          <button type="button" className="btn primary" disabled={p.syncing} onClick={p.onSyncNow}>
            {p.syncing ? "同步中…" : "立即同步"}
          </button>
        </div>
        {p.loading && p.progress && p.progress.total > 0 ? (
          <progress className="ss-progress" max={p.progress.total} value={p.progress.done} aria-label="统计进度" />
        ) : null}
        {md ? (
          <div className="ss-guard" role="alert">
            <div className="ss-guard-title">{`本地少了 ${md.missing} 篇（原来 ${md.known} 篇），同步已暂停删除`}</div>
            <p>
              {`这不像是一篇篇删出来的——更像是库位置换了、文件夹被挪走、或存储授权失效。 云端那 ${md.missing} 篇一篇没动，其它设备也都还在。 在你决定之前，这台设备**不会**把删除推上去；别的改动照常同步。`}
            </p>
            <ul className="ss-missing">
              {md.paths.slice(0, 12).map((x) => (
                <li key={x}>{x}</li>
              ))}
            </ul>
            {md.paths.length > 12 ? <div className="set-hint">…还有 {md.paths.length - 12} 篇</div> : null}
            <div className="ss-guard-actions">
              <button type="button" className="btn primary" disabled={p.busy} onClick={p.onRestoreMissing}>
                从云端拉回来
              </button>
              <button type="button" className="btn danger" disabled={p.busy} onClick={p.onConfirmDeletes}>
                这些确实是我删的，推上去
              </button>
            </div>
          </div>
        ) : null}
        {p.errors.map((e, i) => (
          <div key={i} className="set-error">
            ⚠ {e}
          </div>
        ))}
        <div className="ss-list">
          {p.loading && p.list.length === 0 ? (
            <div className="set-note">正在统计…</div>
          ) : !p.loading && p.list.length === 0 ? (
            <div className="set-note">这个库里还没有笔记。</div>
          ) : (
            <ul>
              {rows.slice(0, shown).map((f) => (
                <li key={f.path}>
                  <button
                    type="button"
                    className={"ss-row st-" + f.state}
                    onClick={() => {
                      p.onClose();
                      p.onOpen(f.path);
                    }}
                  >
                    <span className="ss-path">{f.path}</span>
                    <span className="ss-state">{STATE_LABELS[f.state]}</span>
                    <span className="ss-ver">{f.version !== undefined ? "v" + f.version : ""}</span>
                  </button>
                </li>
              ))}
              {rows.length > shown ? (
                <li>
                  <button type="button" className="btn ss-more" onClick={() => setShown(rows.length)}>
                    {`显示其余 ${rows.length - shown} 个`}
                  </button>
                </li>
              ) : null}
            </ul>
          )}
        </div>
        <div className="set-hint ss-foot">状态按「本地内容 vs 最后一次同步成功的内容」现算，不看同步报告—— 报告说的是上次干了什么，这里说的是现在还差什么。</div>
      </div>
    </div>
  );
}
