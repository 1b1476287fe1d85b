// "连接诊断": whether the local server runs, whether the firewall lets other
// devices in, and the addresses a phone can use, found by a short discovery.

import { useCallback, useEffect, useRef, useState } from "react";
import type { ToastFn } from "../workspace/toasts";
import type { FirewallStatus, LocalServerApi, LocalServerStatus } from "./commands";
import { failureText } from "./controller";

export const DIAG_SCAN_MS = 900;

/** Each answering server's addresses, in answer order without repeats, as urls on `port`. */
export function addressList(servers: readonly { ips: readonly string[] }[], port: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const s of servers)
    for (const ip of s.ips) {
      if (seen.has(ip)) continue;
      seen.add(ip);
      out.push(`http://${ip}:${port}`);
    }
  return out;
}

export function portOf(status: LocalServerStatus | null): string {
  if (!status) return "8080";
  const i = status.url.lastIndexOf(":");
  return i >= 0 ? status.url.slice(i + 1) : "8080";
}

function firstThree(url: string): string {
  const host = url.replace(/^https?:\/\//, "").replace(/:\d*$/, "");
  return host.split(".").slice(0, 3).join(".");
}

/** Several addresses, one of them on another /24 than the first. */
export function multiSubnet(addrs: readonly string[]): boolean {
  if (addrs.length < 2) return false;
  const head = firstThree(addrs[0]);
  return addrs.some((a) => firstThree(a) !== head);
}

export interface DiagnosticsProps {
  running: boolean;
  api: LocalServerApi;
  toast: ToastFn;
  /** Delay before the check after "一键放行" (tests shorten it). */
  recheckMs?: number;
  clipboard?: { writeText(t: string): Promise<void> };
}

export function Diagnostics({ running, api, toast, recheckMs = 1500, clipboard }: DiagnosticsProps) {
  const [checking, setChecking] = useState(false);
  const [checked, setChecked] = useState(false);
  const [status, setStatus] = useState<LocalServerStatus | null>(null);
  const [firewall, setFirewall] = useState<FirewallStatus | null>(null);
  const [addrs, setAddrs] = useState<string[]>([]);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const check = useCallback(async () => {
    setChecking(true);
    const [st, fw, found] = await Promise.all([
      api.status().catch(() => null),
      api.firewall().catch(() => null),
      api.discover(DIAG_SCAN_MS).catch(() => []),
    ]);
    if (!alive.current) return;
    setStatus(st);
    setFirewall(fw);
    setAddrs(addressList(found, portOf(st)));
    setChecking(false);
    setChecked(true);
  }, [api]);

  useEffect(() => {
    void check();
  }, [running, check]);

  const copy = async (a: string) => {
    try {
      const cb = clipboard ?? navigator.clipboard;
      await cb.writeText(a);
      toast("已复制 " + a, "ok");
    } catch {
      toast("复制失败，请手动记下来", "error");
    }
  };

  const fix = async () => {
    setChecking(true);
    try {
      toast(await api.fixFirewall(), "ok");
    } catch (e) {
      toast(failureText(e), "error");
    }
    setTimeout(() => {
      if (alive.current) void check();
    }, recheckMs);
  };

  const dot = (ok: boolean) => <span className={"ls-dot " + (ok ? "ok" : "bad")} aria-hidden="true" />;
  const srv = status?.running;
  return (
    <div className="ls-diag" aria-label="连接诊断">
      <div className="ls-diag-head">
        <span>连接诊断</span>
        <button type="button" disabled={checking} onClick={() => void check()}>
          {checking ? "检查中…" : "重新检查"}
        </button>
      </div>
      <div className="ls-row" data-row="server">
        {dot(!!srv)}
        <b>同步服务</b>
        {srv
          ? "　正在运行（" + status!.url + "）"
          : checked
            ? "　没有在运行。先打开上面那个「在这台电脑上开启同步」的开关"
            : "　检查中…"}
      </div>
      {firewall && firewall.supported && (
        <div className="ls-row" data-row="firewall">
          {dot(firewall.allowed)}
          <b>Windows 防火墙</b>
          {"　" + firewall.detail}
          {!firewall.allowed && (
            <button type="button" disabled={checking} onClick={() => void fix()}>
              一键放行
            </button>
          )}
        </div>
      )}
      <div className="ls-row" data-row="addresses">
        {dot(addrs.length > 0)}
        <b>这台电脑的地址</b>
        {addrs.length === 0 ? (
          checked ? (
            "　一个局域网地址都没拿到：这台机器可能没接入任何网络"
          ) : (
            "　检查中…"
          )
        ) : (
          <ul className="ls-addrs">
            {addrs.map((a, i) => (
              <li key={a}>
                <code>{a}</code>
                {i === 0 && <span className="ls-best">最可能</span>}
                <a
                  href="#"
                  onClick={(e) => {
                    e.preventDefault();
                    void copy(a);
                  }}
                >
                  复制
                </a>
              </li>
            ))}
          </ul>
        )}
      </div>
      {multiSubnet(addrs) && (
        <p className="ls-hint" data-hint="subnets">
          这台电脑同时挂在几个不同网段上（常见于装了 Docker / WSL / 虚拟机 / VPN）。 手机要填的是<b>和手机同一个网段</b>
          的那一个——按上面的顺序从头试， 排在前面的更可能是真正的家用网络。
        </p>
      )}
      <details className="ls-help">
        <summary>手机还是连不上？按这个顺序查</summary>
        <ol>
          <li>
            <b>同一个路由器：</b>手机和电脑要在同一个路由器下。
          </li>
          <li>
            <b>关掉 AP 隔离：</b>路由器的「AP 隔离 / 客户端隔离」要关掉。
          </li>
          <li>
            <b>2.4G 和 5G：</b>双频路由器有时把 2.4G 和 5G 分成两个子网。
          </li>
          <li>
            <b>用浏览器试：</b>在手机浏览器里直接打开上面的地址试试。能看到「Larko Server」的状态页，说明网络是通的。
          </li>
          <li>
            <b>电脑要开着：</b>电脑不开机时手机是同步不了的。想随时同步，可以把服务端放到一台常开的机器上。
          </li>
        </ol>
      </details>
    </div>
  );
}
