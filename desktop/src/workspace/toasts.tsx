// Short status messages at the bottom of the window. The root controller
// owns the list; code without its toast function sends the "pelnik-toast"
// window event, which the mounted host turns into a toast.

import { useCallback, useEffect, useRef, useState, type ReactElement } from "react";

export type ToastKind = "info" | "ok" | "error";

export interface Toast {
  id: number;
  msg: string;
  kind: ToastKind;
}

export const TOAST_EVENT = "pelnik-toast";
export const TOAST_MS = 3200;
export const MAX_TOASTS = 3;

export type ToastFn = (msg: string, kind?: ToastKind) => void;

/** Sends a toast to whichever root is mounted. */
export function showToast(msg: string, kind: ToastKind = "info"): void {
  window.dispatchEvent(new CustomEvent(TOAST_EVENT, { detail: { msg, kind } }));
}

function kindOf(v: unknown): ToastKind {
  return v === "ok" || v === "error" ? v : "info";
}

export function useToasts(): { toast: ToastFn; toastEl: ReactElement | null } {
  const [list, setList] = useState<Toast[]>([]);
  const counter = useRef(0);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const toast = useCallback<ToastFn>((msg, kind = "info") => {
    const id = ++counter.current;
    setList((l) => [...l.slice(-(MAX_TOASTS - 1)), { id, msg, kind: kindOf(kind) }]);
    const t = setTimeout(() => {
      timers.current.delete(t);
      setList((l) => l.filter((x) => x.id !== id));
    }, TOAST_MS);
    timers.current.add(t);
  }, []);

  useEffect(() => {
    const onEvent = (e: Event) => {
      const d = (e as CustomEvent).detail as { msg?: unknown; kind?: unknown } | null;
      if (!d || typeof d.msg !== "string" || d.msg === "") return;
      toast(d.msg, kindOf(d.kind));
    };
    window.addEventListener(TOAST_EVENT, onEvent);
    const pending = timers.current;
    return () => {
      window.removeEventListener(TOAST_EVENT, onEvent);
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, [toast]);

  const toastEl =
    list.length === 0 ? null : (
      <div className="toast-host">
        {list.map((t) => (
          <div key={t.id} className={`toast toast-${t.kind}`} role="status">
            {t.msg}
          </div>
        ))}
      </div>
    );
  return { toast, toastEl };
}
