import { ApiError, deviceOffline, transportCause } from "../sync/api";

const CJK = /[\u3400-\u9fff]/;

/** A reply of some other server or a proxy ("Not Found", "404 page not found"), put in words. */
function httpWords(status: number): string {
  if (status === 404) return "服务器上没有这个接口（HTTP 404），确认填的是 Larko Server 的地址";
  if (status === 401 || status === 403) return `服务器拒绝了这次请求（HTTP ${status}）`;
  if (status >= 500) return `服务器出错了（HTTP ${status}），过一会儿再试`;
  return `服务器没接受这次请求（HTTP ${status}）`;
}

/**
 * The displayed text of a failure. The server's own message is shown without
 * its code; browser and foreign-server English is put in words, and a device
 * that is offline says so first.
 */
export function errText(e: unknown): string {
  if (e instanceof ApiError) {
    if (e.message && CJK.test(e.message)) return e.message;
    if (e.status > 0) return httpWords(e.status);
    return e.message || e.code;
  }
  const msg = e instanceof Error ? e.message : String(e);
  const cause = transportCause(e);
  if (cause !== msg) return deviceOffline() ? "连不上服务器（这台设备现在没有联网）" : `连不上服务器（${cause}）`;
  return msg;
}
