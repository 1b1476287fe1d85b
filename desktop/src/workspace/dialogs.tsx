// The prompt and confirm service: one open request at a time, each with its
// own fresh dialog. A request that replaces an open one answers the earlier
// caller as cancelled (null or false), so no operation waits for ever.

import { useCallback, useEffect, useRef, useState, type ReactElement } from "react";

export interface PromptOptions {
  title: string;
  description?: string;
  placeholder?: string;
  initial?: string;
  okText?: string;
  validate?: (text: string) => string | null | undefined | void;
}

export interface ConfirmOptions {
  title: string;
  description?: string;
  okText?: string;
  cancelText?: string;
  danger?: boolean;
}

export type PromptFn = (o: PromptOptions) => Promise<string | null>;
export type ConfirmFn = (o: ConfirmOptions) => Promise<boolean>;

type Request =
  | { kind: "input"; n: number; opts: PromptOptions; answer: (v: string | null) => void }
  | { kind: "confirm"; n: number; opts: ConfirmOptions; answer: (v: boolean) => void };

export interface DialogService {
  prompt: PromptFn;
  confirm: ConfirmFn;
  dialogEl: ReactElement | null;
  /** True while a prompt or confirm dialog is open. */
  open: boolean;
}

export function useDialogs(): DialogService {
  const [req, setReq] = useState<Request | null>(null);
  const current = useRef<Request | null>(null);
  const counter = useRef(0);

  const settle = useCallback((r: Request, value: string | boolean | null) => {
    if (current.current !== r) return;
    current.current = null;
    setReq(null);
    if (r.kind === "input") r.answer(value as string | null);
    else r.answer(value === true);
  }, []);

  const replace = useCallback((r: Request) => {
    const old = current.current;
    current.current = r;
    setReq(r);
    if (old) {
      if (old.kind === "input") old.answer(null);
      else old.answer(false);
    }
  }, []);

  const prompt = useCallback<PromptFn>(
    (opts) => new Promise((answer) => replace({ kind: "input", n: ++counter.current, opts, answer })),
    [replace],
  );
  const confirm = useCallback<ConfirmFn>(
    (opts) => new Promise((answer) => replace({ kind: "confirm", n: ++counter.current, opts, answer })),
    [replace],
  );

  // A root that goes away answers whatever is still open.
  useEffect(
    () => () => {
      const r = current.current;
      if (r) settle(r, r.kind === "input" ? null : false);
    },
    [settle],
  );

  let dialogEl: ReactElement | null = null;
  if (req?.kind === "input") {
    dialogEl = <PromptDialog key={req.n} opts={req.opts} onDone={(v) => settle(req, v)} />;
  } else if (req?.kind === "confirm") {
    dialogEl = <ConfirmDialog key={req.n} opts={req.opts} onDone={(v) => settle(req, v)} />;
  }
  return { prompt, confirm, dialogEl, open: req !== null };
}

function useEscape(onEscape: () => void) {
  const fn = useRef(onEscape);
  fn.current = onEscape;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        fn.current();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
}

function PromptDialog({ opts, onDone }: { opts: PromptOptions; onDone: (v: string | null) => void }) {
  const [text, setText] = useState(opts.initial ?? "");
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const titleId = `dlg-title-p`;
  useEscape(() => onDone(null));
  useEffect(() => input.current?.focus(), []);

  const submit = () => {
    const msg = opts.validate?.(text);
    if (msg) {
      setError(msg);
      input.current?.focus();
      return;
    }
    onDone(text);
  };

  return (
    <div className="dlg-mask" onMouseDown={(e) => e.target === e.currentTarget && onDone(null)}>
      <div className="dlg-card" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="dlg-title" id={titleId}>
          {opts.title}
        </div>
        {opts.description ? <div className="dlg-desc">{opts.description}</div> : null}
        <input
          ref={input}
          className="dlg-input"
          value={text}
          placeholder={opts.placeholder}
          onChange={(e) => {
            setText(e.target.value);
            setError(null);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) {
              e.preventDefault();
              submit();
            }
          }}
        />
        {error ? <div className="dlg-error">{error}</div> : null}
        <div className="dlg-actions">
          <button type="button" className="btn" onClick={() => onDone(null)}>
            取消
          </button>
          <button type="button" className="btn primary" onClick={submit}>
            {opts.okText ?? "确定"}
          </button>
        </div>
      </div>
    </div>
  );
}

function ConfirmDialog({ opts, onDone }: { opts: ConfirmOptions; onDone: (v: boolean) => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  const titleId = `dlg-title-c`;
  useEscape(() => onDone(false));
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div className="dlg-mask" onMouseDown={(e) => e.target === e.currentTarget && onDone(false)}>
      <div className="dlg-card" role="alertdialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="dlg-title" id={titleId}>
          {opts.title}
        </div>
        {opts.description ? <div className="dlg-desc">{opts.description}</div> : null}
        <div className="dlg-actions">
          <button ref={cancel} type="button" className="btn" onClick={() => onDone(false)}>
            {opts.cancelText ?? "取消"}
          </button>
          <button type="button" className={opts.danger ? "btn danger" : "btn primary"} onClick={() => onDone(true)}>
            {opts.okText ?? "确定"}
          </button>
        </div>
      </div>
    </div>
  );
}
