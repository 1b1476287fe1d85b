// The shell's local-server, firewall and discovery commands as the
// interface uses them. Outside the desktop shell, the queries answer false,
// none or an empty list; start, stop and the firewall fix are only offered
// inside it and call the shell directly.

import { getShell, requireShell, type LarkoShell } from "../sync/shell";
import { isLocalServerEmail, type CredStore, type LocalServerCred } from "./credential";

export interface LocalServerStatus {
  running: boolean;
  url: string;
  lanUrl: string | null;
}

export interface FirewallStatus {
  supported: boolean;
  allowed: boolean;
  detail: string;
}

export interface DiscoveredServer {
  url: string;
  ips: string[];
}

export interface LocalServerApi {
  available(): Promise<boolean>;
  status(): Promise<LocalServerStatus | null>;
  start(): Promise<{ status: LocalServerStatus; cred: LocalServerCred }>;
  stop(): Promise<LocalServerStatus>;
  firewall(): Promise<FirewallStatus | null>;
  fixFirewall(): Promise<string>;
  discover(timeoutMs: number): Promise<DiscoveredServer[]>;
}

function asStatus(v: unknown): LocalServerStatus | null {
  if (!v || typeof v !== "object") return null;
  const s = v as Partial<LocalServerStatus>;
  if (typeof s.running !== "boolean" || typeof s.url !== "string") return null;
  return { running: s.running, url: s.url, lanUrl: typeof s.lanUrl === "string" ? s.lanUrl : null };
}

export function localServerApi(creds: CredStore, shellOf: () => LarkoShell | null = getShell): LocalServerApi {
  const need = () => shellOf() ?? requireShell();
  return {
    async available() {
      const sh = shellOf();
      if (!sh) return false;
      try {
        return (await sh.invoke<boolean>("local_server_available")) === true;
      } catch {
        return false;
      }
    },
    async status() {
      const sh = shellOf();
      if (!sh) return null;
      try {
        return asStatus(await sh.invoke("local_server_status"));
      } catch {
        return null;
      }
    },
    async start() {
      const cred = await creds.get();
      const st = asStatus(await need().invoke("start_local_server", { email: cred.email, password: cred.password }));
      if (!st) throw new Error("本机同步服务的回答不对");
      return { status: st, cred };
    },
    async stop() {
      const st = asStatus(await need().invoke("stop_local_server"));
      if (!st) throw new Error("本机同步服务的回答不对");
      return st;
    },
    async firewall() {
      const sh = shellOf();
      if (!sh) return null;
      try {
        const v = (await sh.invoke("firewall_status")) as Partial<FirewallStatus> | null;
        if (!v || typeof v.supported !== "boolean") return null;
        return { supported: v.supported, allowed: v.allowed === true, detail: typeof v.detail === "string" ? v.detail : "" };
      } catch {
        return null;
      }
    },
    async fixFirewall() {
      const msg = await need().invoke("fix_firewall");
      return typeof msg === "string" ? msg : String(msg);
    },
    async discover(timeoutMs) {
      const sh = shellOf();
      if (!sh) return [];
      try {
        const list = await sh.invoke("discover_servers", { timeoutMs });
        if (!Array.isArray(list)) return [];
        return list
          .filter((r): r is DiscoveredServer => !!r && typeof (r as DiscoveredServer).url === "string")
          .map((r) => ({ url: r.url, ips: Array.isArray(r.ips) ? r.ips.filter((i): i is string => typeof i === "string") : [] }));
      } catch {
        return [];
      }
    },
  };
}

/** An address whose host is 127.0.0.1, localhost or ::1. */
export function isLoopbackUrl(url: string): boolean {
  try {
    const h = new URL(url).hostname;
    return h === "127.0.0.1" || h === "localhost" || h === "[::1]" || h === "::1";
  } catch {
    return false;
  }
}

/** The port an address names, its scheme's default when it names none. */
function portOf(u: URL): string {
  return u.port || (u.protocol === "https:" ? "443" : "80");
}

/**
 * Whether an account belongs to this program's own local server: its
 * generated ".local" e-mail, or an address naming the server's port on
 * loopback or on the machine's LAN address (as the status gives them).
 */
export function isOwnServerAccount(account: { serverUrl: string; email: string }, status: Pick<LocalServerStatus, "url" | "lanUrl"> | null): boolean {
  if (isLocalServerEmail(account.email)) return true;
  if (!status) return false;
  let acc: URL, own: URL;
  try {
    acc = new URL(account.serverUrl);
    own = new URL(status.url);
  } catch {
    return false;
  }
  if (portOf(acc) !== portOf(own)) return false;
  if (isLoopbackUrl(account.serverUrl)) return true;
  if (!status.lanUrl) return false;
  try {
    return new URL(status.lanUrl).hostname === acc.hostname;
  } catch {
    return false;
  }
}
