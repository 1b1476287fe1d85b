// The local server's state as the interface keeps it (available, the last
// status, busy) and the switch's two flows. One controller per page: the
// program asks once at start whether the server ships with it, and the
// status changes only through the flows (the diagnostics fetch their own).

import { ApiError } from "../sync/api";
import { bridgeErrorText } from "../sync/shell";
import type { ToastFn } from "../workspace/toasts";
import { isOwnServerAccount, type LocalServerApi, type LocalServerStatus } from "./commands";

export interface LocalServerState {
  available: boolean;
  status: LocalServerStatus | null;
  busy: boolean;
}

export interface SessionOps {
  /** The signed-in account's server address and e-mail, or null. */
  account(): { serverUrl: string; email: string } | null;
  /** A password login exactly as from the login screen. */
  login(serverUrl: string, email: string, password: string): Promise<void>;
  logout(): Promise<void>;
  /** Starts a sync run (an account of this server syncs again once it is back). */
  sync?(): void;
  toast: ToastFn;
}

export function failureText(e: unknown): string {
  if (e instanceof ApiError) return `${e.code}: ${e.message}`;
  return bridgeErrorText(e);
}

export class LocalServerController {
  private state: LocalServerState = { available: false, status: null, busy: false };
  private listeners = new Set<() => void>();
  private started: Promise<void> | null = null;

  constructor(readonly api: LocalServerApi) {}

  get(): LocalServerState {
    return this.state;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<LocalServerState>) {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  /** Once per page: whether the server ships with the program, then its status. */
  init(): Promise<void> {
    if (!this.started) {
      this.started = (async () => {
        const available = await this.api.available();
        this.set({ available });
        if (available) this.set({ status: await this.api.status() });
      })();
    }
    return this.started;
  }

  private async refetch() {
    this.set({ status: await this.api.status() });
  }

  async switchOn(ops: SessionOps): Promise<void> {
    if (this.state.busy) return;
    this.set({ busy: true });
    try {
      const { status, cred } = await this.api.start();
      this.set({ status });
      const acc = ops.account();
      if (!acc) await ops.login(status.url, cred.email, cred.password);
      else if (isOwnServerAccount(acc, status)) ops.sync?.();
      ops.toast("本机同步已开启", "ok");
    } catch (e) {
      ops.toast("开启失败：" + failureText(e), "error");
      await this.refetch();
    } finally {
      this.set({ busy: false });
    }
  }

  async switchOff(ops: SessionOps): Promise<void> {
    if (this.state.busy) return;
    this.set({ busy: true });
    try {
      const status = await this.api.stop();
      this.set({ status });
      // Only this program's own server goes away: an account of any other
      // server (another port on this machine included) stays signed in.
      const acc = ops.account();
      if (acc && isOwnServerAccount(acc, status)) await ops.logout();
      if (status.running) ops.toast("本机同步服务仍在运行（可能是在应用之外启动的）", "error");
      else ops.toast("已停止本机同步服务", "ok");
    } catch (e) {
      // A failed stop says so: the server may still be running.
      ops.toast("关闭失败：" + failureText(e), "error");
      await this.refetch();
    } finally {
      this.set({ busy: false });
    }
  }
}
