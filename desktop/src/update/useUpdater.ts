// The update service of the interface: a silent check 3 s after start
// (inside the desktop shell only), manual checks, the offer dialog and the
// dismissed version.

import { useCallback, useEffect, useRef, useState } from "react";
import type { ConfirmFn } from "../workspace/dialogs";
import type { ToastFn } from "../workspace/toasts";
import { DISMISSED_KEY, findUpdate, installUpdate, openReleasePage, type Update, type UpdateEnv } from "./service";

export const SILENT_CHECK_MS = 3000;

export interface UpdaterDeps {
  confirm: ConfirmFn;
  toast: ToastFn;
  env: UpdateEnv;
  storage?: Storage | null;
  /** Whether this service runs the silent check (one per page). */
  silentCheck?: boolean;
}

export interface UpdaterService {
  checkNow(): Promise<void>;
  updating: boolean;
  /** Bytes downloaded so far while updating. */
  progress: number;
}

function readDismissed(st: Storage | null): string | null {
  try {
    return st?.getItem(DISMISSED_KEY) ?? null;
  } catch {
    return null;
  }
}

export function useUpdater({ confirm, toast, env, storage, silentCheck = true }: UpdaterDeps): UpdaterService {
  const st = storage === undefined ? (typeof localStorage === "undefined" ? null : localStorage) : storage;
  const [pending, setPending] = useState<Update | null>(null);
  const [updating, setUpdating] = useState(false);
  const [progress, setProgress] = useState(0);
  const live = useRef(true);
  const envRef = useRef(env);
  envRef.current = env;

  const check = useCallback(
    async (manual: boolean) => {
      try {
        const u = await findUpdate(envRef.current);
        if (!live.current) return;
        if (u && !(!manual && u.version === readDismissed(st))) setPending(u);
        else if (manual) toast(`已是最新版本（v${envRef.current.version}）`, "ok");
      } catch {
        if (manual && live.current) toast("检查更新失败，请稍后重试或到 GitHub Releases 查看", "error");
      }
    },
    [st, toast],
  );

  useEffect(() => {
    live.current = true;
    const t = envRef.current.shell && silentCheck ? setTimeout(() => void check(false), SILENT_CHECK_MS) : null;
    return () => {
      live.current = false;
      if (t) clearTimeout(t);
    };
  }, [check, silentCheck]);

  // The offer: one dialog per pending update; a replaced one's answer is ignored.
  useEffect(() => {
    if (!pending) return;
    let current = true;
    const { version, mobile } = envRef.current;
    // Where the program cannot install, the offer says so before anything is
    // downloaded and sends the user to the release page instead.
    const hint = mobile ? undefined : pending.installHint;
    void confirm({
      title: "发现新版本 v" + pending.version,
      description: mobile
        ? "当前版本 v" + version + "。安卓端请在浏览器中下载新 APK 安装。"
        : hint
          ? "当前版本 v" + version + "。" + hint.replace(/[。.]$/, "") + "，或到 GitHub Releases 下载新版本。"
          : "当前版本 v" + version + "。更新将自动下载并重启应用。",
      okText: mobile || hint ? "前往下载" : "立即更新",
      cancelText: "忽略此版本",
    }).then(async (yes) => {
      if (!current || !live.current) return;
      try {
        st?.setItem(DISMISSED_KEY, pending.version);
      } catch {
        // the next silent check may offer it again
      }
      setPending(null);
      if (!yes) return;
      if (envRef.current.mobile) {
        await installUpdate(envRef.current).catch(() => undefined);
        return;
      }
      if (hint) {
        await openReleasePage(envRef.current).catch(() => undefined);
        return;
      }
      setUpdating(true);
      setProgress(0);
      toast("正在下载更新…", "ok");
      try {
        await installUpdate(envRef.current, (n) => live.current && setProgress(n));
      } catch (e) {
        (envRef.current.log ?? console.error)("[updater] 更新失败", e);
        if (live.current) {
          setUpdating(false);
          toast("更新失败，可到 GitHub Releases 手动下载", "error");
        }
      }
    });
    return () => {
      current = false;
    };
  }, [pending, confirm, toast, st]);

  const checkNow = useCallback(() => check(true), [check]);
  return { checkNow, updating, progress };
}
