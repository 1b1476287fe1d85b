// The sidebar's progress bar while an Obsidian import runs.

import { useSyncExternalStore } from "react";
import { obsidianImport } from "./importer";

export function ImportProgressBar() {
  const p = useSyncExternalStore(
    (fn) => obsidianImport.subscribe(fn),
    () => obsidianImport.progress,
  );
  if (!p) return null;
  const pct = p.total > 0 ? Math.round((p.done / p.total) * 100) : 10;
  return (
    <div className="import-progress" title="正在导入 Obsidian 笔记" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
      <div className="import-bar" style={{ width: pct + "%" }} />
      <span className="import-text">导入中 {p.done}/{p.total > 0 ? p.total : "…"}</span>
    </div>
  );
}
