// The add-device dialog: a pairing code from the server, counting down from
// the lifetime the server gave, with copy and regenerate, and the LAN address
// to type when this computer runs the local server.

import { useCallback, useEffect, useRef, useState, type ReactElement } from "react";
import type { ToastFn } from "../workspace/toasts";

export interface PairCode {
  code: string;
  expires_in: number;
}

export interface PairingDialogProps {
  create(): Promise<PairCode>;
  toast: ToastFn;
  onClose(): void;
  /** This computer's LAN address while the local server runs. */
  lanUrl?: string | null;
}

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** Whole seconds of a lifetime; anything that is not a positive number counts as expired. */
export function lifetime(expiresIn: unknown): number {
  return typeof expiresIn === "number" && Number.isFinite(expiresIn) && expiresIn > 0 ? Math.floor(expiresIn) : 0;
}

export function PairingDialog({ create, toast, onClose, lanUrl }: PairingDialogProps): ReactElement {
  const [code, setCode] = useState<PairCode | null>(null);
  const [left, setLeft] = useState(0);
  const [busy, setBusy] = useState(false);
  const gen = useRef(0);

  const generate = useCallback(async () => {
    const my = ++gen.current;
    setBusy(true);
    try {
      const c = await create();
      if (my !== gen.current) return;
      setCode(c);
      setLeft(lifetime(c.expires_in));
    } catch (e) {
      if (my === gen.current) toast("生成配对码失败：" + message(e), "error");
    } finally {
      if (my === gen.current) setBusy(false);
    }
  }, [create, toast]);

  useEffect(() => {
    void generate();
    return () => {
      gen.current++;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  // Once a second down to 0; a new code starts a new countdown.
  useEffect(() => {
    if (!code || left <= 0) return;
    const t = setTimeout(() => setLeft((n) => Math.max(0, n - 1)), 1000);
    return () => clearTimeout(t);
  }, [code, left]);

  const expired = !!code && left <= 0;
  const copy = async () => {
    if (!code || expired) return;
    try {
      await navigator.clipboard.writeText(code.code);
      toast("配对码已复制", "ok");
    } catch (e) {
      toast("复制失败：" + message(e), "error");
    }
  };

  return (
    <div className="dlg-mask dlg-mask-top" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dlg-card pair-card" role="dialog" aria-modal="true" aria-label="添加设备">
        <div className="dlg-title">添加设备</div>
        <div className="dlg-desc">在新设备（手机 / 另一台电脑）上打开 Larko Note，选「配对码」， 把下面这 6 位数字填进去就行——不用输服务器地址，也不用输密码。</div>
        <div className={"pair-code" + (expired ? " expired" : "")} aria-live="polite">
          {code ? code.code : busy ? "……" : "——"}
        </div>
        {code ? <div className="pair-left">{expired ? "这个码已经过期了，点「重新生成」再来一次" : left + " 秒后过期，仅可使用一次"}</div> : null}
        {lanUrl ? (
          <div className="pair-lan">
            新设备若问服务器地址，填 <b>{lanUrl}</b>（同一个 Wi-Fi 下也可以让它自己「找找附近的电脑」）。
          </div>
        ) : null}
        <div className="dlg-actions">
          <button type="button" className="btn" disabled={!code || expired} onClick={() => void copy()}>
            复制配对码
          </button>
          <button type="button" className="btn" disabled={busy} onClick={() => void generate()}>
            {busy ? "生成中…" : "重新生成"}
          </button>
          <button type="button" className="btn primary" onClick={onClose}>
            关闭
          </button>
        </div>
      </div>
    </div>
  );
}
