// The browser half of the local-server end-to-end test: signs in to the
// server at argv[2] with argv[3]/argv[4] in Debian's Chromium and waits until
// the note titled argv[5] shows in the file tree. Prints "BROWSER-OK" on success.
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [, , url, email, password, title, nodeModules] = process.argv;
const require = createRequire(join(nodeModules, "noop.js"));
const { chromium } = require("playwright-core");

const profile = mkdtempSync(join(tmpdir(), "larko-e2e-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.PELNIK_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
try {
  // Deadlines on conditions (a page loaded, a button there), generous for a busy machine.
  context.setDefaultTimeout(120_000);
  context.setDefaultNavigationTimeout(120_000);
  const p = await context.newPage();
  await p.goto(`${url}/app/`);
  await p.getByRole("button", { name: "已有账号？登录同步" }).click();
  await p.getByLabel("服务器地址").fill(url);
  await p.getByLabel("账号").fill(email);
  await p.getByLabel("密码").fill(password);
  await p.getByRole("button", { name: "登录", exact: true }).click();
  await p.locator(".ft-file", { hasText: title }).waitFor({ timeout: 120_000 });
  console.log("BROWSER-OK");
} catch (e) {
  console.log("BROWSER-FAIL " + String(e).split("\n")[0]);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
