// Updates in the workspace: the service runs while the workspace is shown
// (its silent check 3 s after start), "检查更新" is a command, and a download
// in progress shows in the status bar.

import { useEffect, useState } from "react";
import { registerCommand, registerStatusItem, type HostContext } from "../host/registry";
import { getShell } from "../sync/shell";
import { showToast } from "../workspace/toasts";
import { APP_VERSION, findUpdate, mobileAgent, type UpdateEnv } from "./service";
import { provideService } from "../host/services";
import { useUpdater } from "./useUpdater";

let manual: (() => Promise<void>) | null = null;
let silentTaken = false;

/** A manual check through the running service ("检查更新" in the settings and the palette). */
export async function checkForUpdatesNow(): Promise<void> {
  if (manual) return manual();
  // No workspace status bar (and so no dialog host) right now: report by toast.
  const e = env();
  try {
    const u = await findUpdate(e);
    showToast(u ? "发现新版本 v" + u.version : "已是最新版本（v" + e.version + "）", "ok");
  } catch {
    showToast("检查更新失败，请稍后重试或到 GitHub Releases 查看", "error");
  }
}

function env(): UpdateEnv {
  return { shell: getShell(), mobile: mobileAgent(), fetch: (...a) => fetch(...a), version: APP_VERSION };
}

function UpdaterItem({ ctx }: { ctx: HostContext }) {
  // The silent check runs once per page, however often the status bar mounts.
  const [silent] = useState(() => {
    const first = !silentTaken;
    silentTaken = true;
    return first;
  });
  const svc = useUpdater({ confirm: ctx.model.ops.confirm, toast: ctx.model.ops.toast, env: env(), silentCheck: silent });
  useEffect(() => {
    manual = svc.checkNow;
    return () => {
      if (manual === svc.checkNow) manual = null;
    };
  }, [svc.checkNow]);
  if (!svc.updating) return null;
  return <span className="st-item">{`正在下载更新… ${Math.round(svc.progress / 1024)} KB`}</span>;
}

registerStatusItem({ id: "updater", order: 90, render: (ctx) => <UpdaterItem ctx={ctx} /> });

registerCommand({ id: "check-update", title: "检查更新", run: () => checkForUpdatesNow() });

provideService("appVersion", APP_VERSION);
