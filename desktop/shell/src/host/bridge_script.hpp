// The page side of the bridge, injected at document start into the top frame
// only. "@TOKEN@" is replaced by the per-process token (hex digits).
#pragma once

namespace larko {

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.top !== window || window.__LARKO_SHELL__) return;
  const token = "@TOKEN@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.larko;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const toBase64 = (bytes) => {
    let bin = "";
    for (let i = 0; i < bytes.length; i += 32768) bin += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + 32768)));
    return btoa(bin);
  };
  function invoke(cmd, args, plugin) {
    const msg = { plugin: plugin === undefined ? null : plugin, cmd: String(cmd), token };
    if (args instanceof ArrayBuffer) msg.bytes = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) msg.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else msg.args = args === undefined ? {} : args;
    let text;
    try { text = JSON.stringify(msg); } catch (e) { return Promise.reject(String(e && e.message || e)); }
    return post(text).then((r) => {
      const value = JSON.parse(r.slice(1));
      if (r.charAt(0) === "1") return value;
      throw value;
    });
  }
  function listen(event, handler) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (p) => handler(p);
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }
  // Events arrive as data: the event name and the payload's JSON text.
  const emit = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    let payload;
    try { payload = JSON.parse(payloadText); } catch { return; }
    for (const h of Array.from(set)) { try { h(payload); } catch (e) { console.error(e); } }
  };
  // The close handshake: handlers of "larko://close-requested" may return a
  // promise (pending saves); the shell waits for them, 3 s at most.
  const beforeClose = async () => {
    const set = listeners.get("larko://close-requested");
    const work = [];
    if (set) for (const h of Array.from(set)) { try { work.push(Promise.resolve(h(null))); } catch (e) { console.error(e); } }
    await Promise.race([Promise.allSettled(work), new Promise((r) => setTimeout(r, 3000))]);
    return true;
  };
  const hidden = (name, value) => Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  hidden("__LARKO_SHELL__", Object.freeze({ invoke, listen, os: "linux" }));
  hidden("__LARKO_SHELL_EMIT__", emit);
  hidden("__LARKO_SHELL_BEFORE_CLOSE__", beforeClose);
  // Outside links (target _blank, or Ctrl/Shift-click) go to the system's handler.
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, location.href); } catch { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    invoke("open_url", { url: url.href }, "opener").catch(() => undefined);
  });
})();)JS";

}  // namespace larko
