// Helpers for the desktop end-to-end scripts (prepended to each script).
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Every wait is a deadline on a condition, generous for a busy machine.
const waitFor = async (what, fn, ms = 60000) => {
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
// The name of the note in the vault folder (VAULT) whose text holds `text`,
// once it is there. A note may be renamed after its title between the
// listing and the read: a file gone by then is passed over.
const noteOnDisk = (text) =>
  waitFor("the note on disk", async () => {
    for (const e of await shell.invoke("read_dir", { path: VAULT }, "fs")) {
      if (!e.isFile || !e.name.endsWith(".md")) continue;
      const got = await call("read_text_file", { path: VAULT + "/" + e.name }, "fs");
      if (got.ok && got.value.includes(text)) return e.name;
    }
    return null;
  }, 60000);
