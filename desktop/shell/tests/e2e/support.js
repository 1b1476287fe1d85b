// Helpers for the desktop end-to-end scripts (prepended to each script).
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const waitFor = async (what, fn, ms = 15000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
};
const shell = window.__LARKO_SHELL__;
const call = async (cmd, args, plugin) => {
  try { return { ok: true, value: await shell.invoke(cmd, args, plugin) }; } catch (e) { return { ok: false, error: e }; }
};
const fileRow = (name) => Array.from(document.querySelectorAll(".ft-file")).find((e) => e.textContent.includes(name));
