// The assistant's result panel: the streamed answer, a line comparison with
// the text sent for rewrite actions, and the apply / retry / copy / save
// buttons. It only shows state; the run controller owns it.

import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { lineDiff } from "../panels/lineDiff";
import { splitCitations, type AiAction } from "./actions";

export interface AiResultPanelProps {
  spec: AiAction | null;
  source: string;
  result: string;
  busy: boolean;
  error: string | null;
  scope: string;
  onApply: () => void;
  onRetry: () => void;
  onCopy?: () => void;
  /** Receives a vault path that already passed the vault-path rule. */
  onOpenNote?: (path: string) => void;
  onSaveAction?: () => void;
  onClose: () => void;
}

function AnswerText({ text, onOpenNote }: { text: string; onOpenNote?: (path: string) => void }) {
  const parts: ReactNode[] = splitCitations(text).map((p, i) => {
    if (p.kind === "text") return p.text;
    // A target outside the vault's path rule stays plain text: never opened.
    if (!onOpenNote || p.path === null) return "[[" + p.target + "]]";
    const path = p.path;
    return (
      <button key={i} type="button" className="ai-cite" title={"打开 " + p.target} onClick={() => onOpenNote(path)}>
        {p.target}
      </button>
    );
  });
  return <pre className="ai-answer">{parts}</pre>;
}

export function AiResultPanel(props: AiResultPanelProps) {
  const { spec, source, result, busy, error, scope } = props;
  const [tab, setTab] = useState<"diff" | "result">("diff");
  const bodyRef = useRef<HTMLDivElement>(null);
  const replace = spec?.mode === "replace";
  const rows = useMemo(() => (replace ? lineDiff(source, result) : []), [replace, source, result]);

  useEffect(() => {
    // Keep the growing end in view while the answer streams in.
    if (busy && bodyRef.current) bodyRef.current.scrollTop = bodyRef.current.scrollHeight;
  }, [busy, result]);

  if (!spec) return null;
  const changed = rows.filter((r) => r.kind !== "same").length;
  const blank = result.trim() === "";
  const showResult = !replace || tab === "result";

  return (
    <section className="ai-panel" aria-label={"AI · " + spec.label}>
      <header className="ai-head">
        <strong>{"AI · " + spec.label}</strong>
        {busy && <span className="ai-dot" role="status" aria-label="进行中" />}
        <span className="ai-scope">{scope}</span>
        {replace && !busy && !error && (
          <span className="ai-stat">{changed > 0 ? changed + " 行有改动" : "没有需要改的"}</span>
        )}
        {replace && (
          <span className="ai-tabs" role="tablist">
            <button type="button" role="tab" aria-selected={tab === "diff"} onClick={() => setTab("diff")}>
              对照
            </button>
            <button type="button" role="tab" aria-selected={tab === "result"} onClick={() => setTab("result")}>
              结果
            </button>
          </span>
        )}
        <button type="button" className="ai-close" onClick={props.onClose}>
          关闭
        </button>
      </header>
      <div className="ai-body" ref={bodyRef}>
        {error ? (
          <div className="ai-error">{error}</div>
        ) : showResult ? (
          blank ? (
            busy ? null : <div className="ai-empty">（空）</div>
          ) : (
            <AnswerText text={result} onOpenNote={props.onOpenNote} />
          )
        ) : (
          <div className="ai-diff">
            {rows.map((r, i) => (
              <div key={i} className={"ai-row " + r.kind}>
                <span className="ai-sign">{r.kind === "add" ? "+" : r.kind === "del" ? "\u2212" : " "}</span>
                <span className="ai-line">{r.text === "" ? " " : r.text}</span>
              </div>
            ))}
          </div>
        )}
      </div>
      <footer className="ai-foot">
        <span className="ai-hint">{spec.hint}</span>
        <button type="button" disabled={busy} onClick={props.onRetry}>
          重试
        </button>
        {props.onSaveAction && (
          <button type="button" title="下次直接在菜单里点它" disabled={busy} onClick={props.onSaveAction}>
            存为动作
          </button>
        )}
        {props.onCopy && (
          <button type="button" disabled={busy || blank} onClick={props.onCopy}>
            复制
          </button>
        )}
        <button
          type="button"
          className="primary"
          title={replace ? "用结果替换原文" : "把结果插入到笔记末尾"}
          disabled={busy || !!error || blank}
          onClick={props.onApply}
        >
          {replace ? "应用" : "插入到文末"}
        </button>
      </footer>
    </section>
  );
}
