// Finding sync servers on the local network. Only the desktop shell can send
// the broadcast probe; in a browser, and whenever the shell's call fails, the
// answer is an empty list: discovery never raises an error.

import { getShell } from "../sync/shell";

export interface DiscoveredServer {
  url: string;
  ips: string[];
}

export const LOGIN_SCAN_MS = 2000;

/**
 * Keeps only well-formed entries: the url must be a plain "http://" address
 * of a host and port, so a stray reply can never inject anything else into
 * the page or the server field.
 */
function sane(raw: unknown): DiscoveredServer[] {
  if (!Array.isArray(raw)) return [];
  const out: DiscoveredServer[] = [];
  const seen = new Set<string>();
  for (const r of raw) {
    if (!r || typeof r !== "object") continue;
    const url = (r as { url?: unknown }).url;
    if (typeof url !== "string" || !/^http:\/\/[0-9A-Za-z.\-[\]:]+$/.test(url) || seen.has(url)) continue;
    const ips = (r as { ips?: unknown }).ips;
    seen.add(url);
    out.push({ url, ips: Array.isArray(ips) ? ips.filter((i): i is string => typeof i === "string") : [] });
  }
  return out;
}

export async function discoverServers(timeoutMs: number = LOGIN_SCAN_MS): Promise<DiscoveredServer[]> {
  const shell = getShell();
  if (!shell) return [];
  try {
    return sane(await shell.invoke("discover_servers", { timeoutMs }));
  } catch {
    return [];
  }
}

/** Host with its port, as shown for a found server. */
export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url.replace(/^https?:\/\//i, "").replace(/\/.*$/, "");
  }
}
