// Updates in the workspace: the service runs while the workspace is shown
// (its silent check 3 s after start), "检查更新" is a command, and a download
// in progress shows in the status bar.

import { useEffect, useState } from "react";
import { registerCommand, registerStatusItem, type HostContext } from "../host/registry";
import { getShell } from "../sync/shell";
import { APP_VERSION, mobileAgent, type UpdateEnv } from "./service";
import { useUpdater } from "./useUpdater";

let manual: (() => Promise<void>) | null = null;
let silentTaken = false;

/** A manual check through the running service ("检查更新" in the settings and the palette). */
export function checkForUpdatesNow(): Promise<void> {
  return manual ? manual() : Promise.resolve();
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
