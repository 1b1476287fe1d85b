// The local server in the workspace: its block in the settings' 同步
// section, and (inside the desktop shell, when the program carries the
// server) a status-bar item that opens the same block in a dialog.

import { useEffect, useSyncExternalStore } from "react";
import { registerOverlay, registerSettingsSection, registerStatusItem, registerSyncState, type HostContext } from "../host/registry";
import type { SessionOps } from "./controller";
import { localServerController, ownServerDown } from "./shared";
import { LocalServerBlock } from "./LocalServerBlock";

export const LOCAL_SERVER_OVERLAY = "localServer";

export { localServerController, useLocalServerRunning } from "./shared";

function sessionOf(ctx: HostContext): SessionOps {
  const { model } = ctx;
  return {
    account: () => (model.account ? { serverUrl: model.account.serverUrl, email: model.account.email } : null),
    login: (url, email, password) => model.ops.login(url, email, password),
    logout: () => model.ops.logout(),
    sync: () => void model.ops.sync(),
    toast: model.ops.toast,
  };
}

function Block({ ctx }: { ctx: HostContext }) {
  return (
    <LocalServerBlock
      controller={localServerController()}
      session={sessionOf(ctx)}
      signedIn={!!ctx.model.account}
      onPair={() => ctx.overlays.open("pairing")}
    />
  );
}

function StatusItem({ ctx }: { ctx: HostContext }) {
  const c = localServerController();
  const st = useSyncExternalStore(
    (fn) => c.subscribe(fn),
    () => c.get(),
  );
  useEffect(() => {
    void c.init();
  }, [c]);
  if (!st.available) return null;
  const on = !!st.status?.running;
  return (
    <button
      type="button"
      className={"st-item" + (on ? " on" : "")}
      title="本机同步：把这台电脑当作同步服务器"
      onClick={() => ctx.overlays.open(LOCAL_SERVER_OVERLAY)}
    >
      {on ? "本机同步：开" : "本机同步：关"}
    </button>
  );
}

registerSettingsSection({ id: "local-server", title: "同步", order: 10, render: (ctx) => <Block ctx={ctx} /> });

registerStatusItem({ id: "local-server", order: 50, render: (ctx) => <StatusItem ctx={ctx} /> });

// An account of this program's own server while that server is off (as
// after a restart with the switch left on): not a network fault to guess
// about, but a switch to turn on.
registerSyncState({
  id: "local-server",
  subscribe: (fn) => localServerController().subscribe(fn),
  get: (ctx) =>
    ownServerDown(ctx.model.account, localServerController())
      ? {
          label: "本机同步没开",
          title: "这台电脑上的同步服务没有在运行（程序重启后要重新打开）；点此打开「在这台电脑上开启同步」",
          overlay: LOCAL_SERVER_OVERLAY,
        }
      : null,
});

registerOverlay({
  id: LOCAL_SERVER_OVERLAY,
  render: (ctx, close) => (
    <div className="dlg-mask" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="dlg-card ls-card" role="dialog" aria-modal="true" aria-label="本机同步">
        <div className="dlg-title">本机同步</div>
        <Block ctx={ctx} />
        <div className="dlg-actions">
          <button type="button" className="btn" onClick={close}>
            关闭
          </button>
        </div>
      </div>
    </div>
  ),
});
