// The conflicts dialog: every conflict copy present, with "view the copy",
// "keep mine" and "use the copy" (for files other than notes: "use the other
// version"), and where another device wrote a note's copy also "take that
// device's" (the note as it stands); no choice loses a version.

import type { ReactElement } from "react";
import { stampTime, type ConflictItem } from "./conflicts";
import type { ConflictSides } from "./resolve";

export interface ConflictsDialogProps {
  items: readonly ConflictItem[];
  /** Which device's version the note and the copy hold, by copy path (rows without it say nothing). */
  sides?: Readonly<Record<string, ConflictSides>>;
  busy: boolean;
  onView(item: ConflictItem): void;
  onKeepMine(item: ConflictItem): void;
  onUseCopy(item: ConflictItem): void;
  /** Keeps the note as it stands: offered where another device wrote the copy, so the note holds that device's text. */
  onKeepNote?(item: ConflictItem): void;
  onClose(): void;
}

export function ConflictsDialog(p: ConflictsDialogProps): ReactElement | null {
  if (p.items.length === 0) return null;
  return (
    <div className="dlg-mask" onMouseDown={(e) => e.target === e.currentTarget && p.onClose()}>
      <div className="dlg-card conflicts-card" role="dialog" aria-modal="true" aria-label="同步冲突">
        <div className="dlg-title">{"同步冲突（" + p.items.length + "）"}</div>
        <div className="dlg-desc">两台设备同时改了同一篇笔记。选择保留哪个版本；两个版本内容不同，建议先打开确认再选。</div>
        <ul className="conflict-list">
          {p.items.map((c) => (
            <li key={c.copy} className="conflict-row">
              <span className="conflict-name" title={c.copy}>
                {c.original ?? c.copy}
                {p.sides?.[c.copy] ? <span className="conflict-origin">{originText(p.sides[c.copy], c.copy)}</span> : null}
              </span>
              <span className="conflict-actions">
                {c.binary ? null : (
                  <button type="button" className="btn" title="先看看副本内容" onClick={() => p.onView(c)}>
                    查看副本
                  </button>
                )}
                <button type="button" className="btn" disabled={p.busy} onClick={() => p.onKeepMine(c)}>
                  保留我的
                </button>
                {!c.binary && p.onKeepNote && p.sides?.[c.copy]?.foreign ? (
                  <button
                    type="button"
                    className="btn"
                    title="笔记保持现在的样子（那台设备的版本），副本移到回收站"
                    disabled={p.busy}
                    onClick={() => p.onKeepNote?.(c)}
                  >
                    用那台设备的
                  </button>
                ) : null}
                <button type="button" className="btn primary" disabled={p.busy} onClick={() => p.onUseCopy(c)}>
                  {c.binary ? "用另一版本" : "用副本内容"}
                </button>
              </span>
            </li>
          ))}
        </ul>
        <div className="dlg-actions">
          <button type="button" className="btn" onClick={p.onClose}>
            稍后处理
          </button>
        </div>
      </div>
    </div>
  );
}

/** Where each version came from and when: the note's and the copy's. */
function originText(s: ConflictSides, copy: string): string {
  const when = stampTime(s.stamp ?? copy);
  const at = when ? when + " " : "";
  return s.foreign
    ? `${at}另一台设备同步时遇到冲突：笔记里现在是那台设备的版本，这台设备的版本在副本里`
    : `${at}这台设备同步时遇到冲突：笔记里是这台设备的版本，另一台设备的版本在副本里`;
}
