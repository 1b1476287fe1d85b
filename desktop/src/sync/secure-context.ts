// The browser's private file system and WebCrypto exist only in secure
// contexts: HTTPS, or a page from 127.0.0.1 / localhost. A page opened over
// plain HTTP from a LAN address has neither, so notes could not be stored and
// sessions could not be protected; the page says so plainly instead.

export const insecureContextTitle = "当前页面无法保存笔记";

export const insecureContextText =
  "这个页面是通过普通 HTTP 从局域网地址打开的。浏览器只在 HTTPS 或本机地址（127.0.0.1、localhost）下提供笔记存储所需的私有文件系统和加密功能，所以在这里无法保存笔记和登录状态。" +
  "请通过反向代理（例如 Caddy 或 Nginx）以 HTTPS 访问服务器，或改用 Larko Note 桌面程序。";

export interface PageContext {
  isSecureContext?: boolean;
  protocol?: string;
  hostname?: string;
  hasShell?: boolean;
}

function currentContext(): PageContext {
  const g = globalThis as {
    isSecureContext?: boolean;
    location?: { protocol: string; hostname: string };
    __LARKO_SHELL__?: unknown;
  };
  return {
    isSecureContext: g.isSecureContext,
    protocol: g.location?.protocol,
    hostname: g.location?.hostname,
    hasShell: g.__LARKO_SHELL__ !== undefined,
  };
}

/**
 * True when the page lacks the secure context that private storage and
 * WebCrypto need. The desktop shell keeps vaults on disk through its own
 * service, but the session's protection still needs WebCrypto, so the shell
 * is held to the same rule.
 */
export function needsSecureContextNotice(ctx: PageContext = currentContext()): boolean {
  if (ctx.isSecureContext === true) return false;
  if (ctx.isSecureContext === false) return true;
  // Without the flag (old engines), judge by the address.
  const proto = (ctx.protocol ?? "").toLowerCase();
  const host = (ctx.hostname ?? "").toLowerCase().replace(/^\[|\]$/g, "");
  if (proto === "https:") return false;
  if (host === "localhost" || host.endsWith(".localhost") || host === "::1" || /^127\.\d+\.\d+\.\d+$/.test(host)) return false;
  return proto === "http:";
}
