// A read-only table over the vault's files, described by a ".base" file.

import { Fragment, useMemo, useRef, useState } from "react";
import { Icon } from "../../ui/Icon";
import { evaluateView, parseBase, RecordCache, type BaseSpec, type ListedFile, type SortKey } from "./base";

export interface BaseViewProps {
  path: string;
  text: string;
  notes: readonly ListedFile[];
  onOpenNote(path: string): void;
  onClose(): void;
  onOpenExternal?: () => void;
}

export function BaseView({ path, text, notes, onOpenNote, onClose, onOpenExternal }: BaseViewProps) {
  const [selected, setSelected] = useState(0);
  const [override, setOverride] = useState<SortKey | null>(null);
  const cache = useRef(new RecordCache()).current;
  const parsed = useMemo((): { spec: BaseSpec } | { error: string } => {
    try {
      return { spec: parseBase(text) };
    } catch (e) {
      return { error: e instanceof Error ? e.message : String(e) };
    }
  }, [text]);
  const name = path.slice(path.lastIndexOf("/") + 1).replace(/\.base$/i, "");
  const spec = "spec" in parsed ? parsed.spec : null;
  const index = spec ? Math.min(selected, spec.views.length - 1) : 0;
  const view = spec?.views[index];
  const result = useMemo(() => {
    if (!spec || !view) return null;
    cache.keep(notes);
    return evaluateView(spec, override ? { ...view, sort: [override] } : view, notes, cache);
  }, [spec, view, notes, override, cache]);

  const head = (
    <div className="base-head">
      <Icon name="table" size={16} />
      <span className="base-title" title={path}>
        {name}
      </span>
      <span className="base-spacer" />
      {onOpenExternal ? (
        <button type="button" className="btn" onClick={onOpenExternal}>
          用 Obsidian 打开
        </button>
      ) : null}
      <button type="button" className="btn" onClick={onClose}>
        关闭
      </button>
    </div>
  );
  if (!spec || !view || !result) {
    return (
      <div className="base-view">
        {head}
        <div className="base-error">
          <p>这个 .base 文件读不出来。</p>
          <pre>{"error" in parsed ? parsed.error : ""}</pre>
        </div>
      </div>
    );
  }
  const sortBy = (id: string) => {
    setOverride((o) => (o && o.property === id && o.direction === "ASC" ? { property: id, direction: "DESC" } : { property: id, direction: "ASC" }));
  };
  const first = result.columns[0]?.id;
  return (
    <div className="base-view">
      {head}
      <div className="base-bar">
        {spec.views.length >= 2 ? (
          <div className="base-tabs" role="tablist">
            {spec.views.map((v, i) => (
              <button
                key={i}
                type="button"
                role="tab"
                aria-selected={i === index}
                className={"base-tab" + (i === index ? " active" : "")}
                onClick={() => {
                  setSelected(i);
                  setOverride(null);
                }}
              >
                {v.name || v.type}
              </button>
            ))}
          </div>
        ) : null}
        <span className="base-count">{result.rows.length} 个结果</span>
      </div>
      {view.type !== "table" ? (
        <p className="base-note">
          这个视图是 <code>{view.type}</code>，本版只画得出表格，先按表格显示。
        </p>
      ) : null}
      <div className="base-scroll">
        {result.rows.length === 0 ? (
          <p className="base-empty">没有笔记满足这些条件。</p>
        ) : (
          <table className="base-table">
            <thead>
              <tr>
                {result.columns.map((c) => (
                  <th key={c.id} title="点击按这一列排序" onClick={() => sortBy(c.id)} aria-sort={override?.property === c.id ? (override.direction === "ASC" ? "ascending" : "descending") : undefined}>
                    {c.label}
                    {override?.property === c.id ? (override.direction === "ASC" ? " ↑" : " ↓") : ""}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {result.rows.map((r, i) => (
                <Fragment key={r.path}>
                  {r.group !== null && (i === 0 || result.rows[i - 1].group !== r.group) ? (
                    <tr className="base-group">
                      <td colSpan={result.columns.length}>{r.group}</td>
                    </tr>
                  ) : null}
                  <tr>
                    {result.columns.map((c) => (
                      <td key={c.id}>
                        {c.id === first ? (
                          <a
                            href="#"
                            className="base-link"
                            onClick={(e) => {
                              e.preventDefault();
                              onOpenNote(r.path);
                            }}
                          >
                            {r.cells[c.id] || r.path}
                          </a>
                        ) : (
                          r.cells[c.id]
                        )}
                      </td>
                    ))}
                  </tr>
                </Fragment>
              ))}
            </tbody>
          </table>
        )}
      </div>
      {result.skipped.length ? (
        <div className="base-skipped">
          {result.skipped.length} 条筛选条件本版看不懂，已忽略（表里的行会比 Obsidian 多）：
          {result.skipped.map((s, i) => (
            <code key={i}>{s}</code>
          ))}
        </div>
      ) : null}
      {spec.unsupportedKeys.length ? (
        <div className="base-unsupported">
          暂不支持的段落：
          {spec.unsupportedKeys.map((k) => (
            <code key={k}>{k}</code>
          ))}
        </div>
      ) : null}
    </div>
  );
}
