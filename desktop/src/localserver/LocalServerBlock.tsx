// The settings block "在这台电脑上开启同步": the switch, what a phone needs to
// connect, the pairing entry and the connection diagnostics. Shown only
// inside the desktop shell, when the program carries the server.

import { useEffect, useSyncExternalStore } from "react";
import { Diagnostics } from "./Diagnostics";
import type { LocalServerController, SessionOps } from "./controller";
import "./localserver.css";

export interface LocalServerBlockProps {
  controller: LocalServerController;
  session: SessionOps;
  /** Whether an account is signed in (the pairing entry needs one). */
  signedIn: boolean;
  /** Opens the add-device dialog; without it the pairing entry is not shown. */
  onPair?: () => void;
  recheckMs?: number;
}

export function LocalServerBlock({ controller, session, signedIn, onPair, recheckMs }: LocalServerBlockProps) {
  const st = useSyncExternalStore(
    (fn) => controller.subscribe(fn),
    () => controller.get(),
  );
  useEffect(() => {
    void controller.init();
  }, [controller]);
  if (!st.available) return null;
  const running = !!st.status?.running;
  const lanUrl = st.status?.lanUrl ?? null;
  return (
    <section className="ls-block" aria-label="本机同步">
      <label className="ls-switch">
        <input
          type="checkbox"
          role="switch"
          checked={running}
          disabled={st.busy}
          onChange={() => void (running ? controller.switchOff(session) : controller.switchOn(session))}
        />
        <span>在这台电脑上开启同步</span>
      </label>
      <p className="ls-hint">
        把这台电脑变成你自己的同步服务器，数据只存在本机。手机连同一个 Wi-Fi 就能同步，不需要账号、不需要域名，也不用装任何别的东西
      </p>
      {st.busy && <p className="ls-busy">正在处理…</p>}
      {running && lanUrl && (
        <>
          <p className="ls-lan">
            手机上打开 Larko Note → 开启同步 → 「找找附近的电脑」即可； 找不到时手动填 <b>{lanUrl}</b>。
          </p>
          <p className="ls-hint">
            这台电脑关机、退出程序或关掉上面这个开关时，同步都会暂停——手机上的笔记不会丢，只是暂时不流动。
          </p>
        </>
      )}
      {running && !lanUrl && (
        <p className="ls-hint">没能拿到这台电脑的局域网地址（可能没连 Wi-Fi / 有线网）。接入同一个网络后手机才能找到它。</p>
      )}
      {running && signedIn && onPair && (
        <div className="ls-pair">
          <div>
            <b>让手机连上来</b>
            <p className="ls-hint">生成一个 6 位配对码，手机上填一次就好，不用输地址和密码</p>
          </div>
          <button type="button" onClick={onPair}>
            生成配对码
          </button>
        </div>
      )}
      {running && <Diagnostics running={running} api={controller.api} toast={session.toast} recheckMs={recheckMs} />}
    </section>
  );
}
