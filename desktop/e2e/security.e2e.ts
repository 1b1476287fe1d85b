// What a note or an attachment can do to the page that shows it: an SVG
// picture opened on its own (new tab, middle click, drag) must not run as a
// page of the app's origin, and the interface's content policy leaves an
// injected script nothing to run while HTML note pages and other servers
// keep working.
import http from "node:http";
import type { AddressInfo } from "node:net";
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { serverAndBrowser } from "./support/lifecycle";
import { until } from "./support/wait";

const app = serverAndBrowser();

const row = (page: Page, path: string) => page.locator(`.ft-row[data-path="${path}"]`);

/** Writes files straight into the private-storage vault's folder. */
async function putFiles(page: Page, files: Record<string, string>) {
  await page.evaluate(async (files) => {
    const root = await navigator.storage.getDirectory();
    const names: string[] = [];
    for await (const [name] of (root as unknown as { entries(): AsyncIterable<[string, unknown]> }).entries()) names.push(name);
    const dir0 = await root.getDirectoryHandle(names.find((n) => n.startsWith("vault-")) ?? "vault--1", { create: true });
    for (const [path, text] of Object.entries(files)) {
      const parts = path.split("/");
      let dir = dir0;
      for (const p of parts.slice(0, -1)) dir = await dir.getDirectoryHandle(p, { create: true });
      const w = await (await dir.getFileHandle(parts[parts.length - 1], { create: true })).createWritable();
      await w.write(text);
      await w.close();
    }
  }, files);
}

const EVIL_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20" onload="localStorage.setItem(\'pwned\',\'onload\')">' +
  '<rect width="40" height="20" fill="rgb(200,0,0)"/>' +
  "<script>localStorage.setItem('pwned','script');document.title='PWNED'</script></svg>";

test("an SVG picture opened on its own runs nothing in the app's origin", async () => {
  const page = await app.browser.context.newPage();
  await page.goto(`${app.server.url}/app/`);
  await page.getByRole("button", { name: "跳过，先随便看看" }).click();
  await page.getByRole("button", { name: "新建笔记", exact: true }).click();
  await row(page, "untitled.md").waitFor();
  await putFiles(page, { "pics/evil.svg": EVIL_SVG, "shown.md": "# 图\n\n![](pics/evil.svg)\n" });
  await page.reload();
  await row(page, "shown.md").waitFor();

  // The picture viewer and a note's reading view both show it from a blob: address.
  const sources: string[] = [];
  await row(page, "pics/evil.svg").click();
  const img = page.locator(".img-viewer img");
  await until("the picture drawn", () => img.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth > 0));
  sources.push((await img.getAttribute("src"))!);
  expect(sources[0]).toMatch(/^blob:/);

  for (const src of sources) {
    // What "open image in new tab" does: the address becomes a page of its own.
    const tab = await app.browser.context.newPage();
    await tab.goto(src);
    await tab.waitForLoadState("load");
    expect(await tab.evaluate(() => document.querySelector("script") === null)).toBe(true);
    expect(await tab.title()).not.toBe("PWNED");
    expect(await tab.evaluate(() => document.querySelector("rect")?.getAttribute("fill"))).toBe("rgb(200,0,0)");
    await tab.close();
  }
  expect(await page.evaluate(() => localStorage.getItem("pwned"))).toBeNull();
  await page.close();
});

test("the interface runs under its content policy; a note page runs sandboxed; other servers stay reachable", async () => {
  const page = await app.browser.context.newPage();
  const resp = await page.goto(`${app.server.url}/app/`);
  const csp = resp!.headers()["content-security-policy"] ?? "";
  for (const d of ["default-src 'self'", "script-src 'self' 'wasm-unsafe-eval';", "object-src 'none'", "base-uri 'none'", "form-action 'none'"])
    expect(csp).toContain(d);
  await page.locator("[data-app-root]").waitFor();

  // A script that finds its way into the page does not run.
  const injected = await page.evaluate(async () => {
    const s = document.createElement("script");
    s.textContent = "window.__injected = 1";
    document.head.append(s);
    await new Promise((r) => setTimeout(r, 300));
    return (window as unknown as { __injected?: number }).__injected === 1;
  });
  expect(injected).toBe(false);

  // A sync server or an assistant endpoint on another origin is still reached.
  const other = http.createServer((_req, res) => {
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.end("reached");
  });
  await new Promise<void>((r) => other.listen(0, "127.0.0.1", () => r()));
  const port = (other.address() as AddressInfo).port;
  try {
    const got = await page.evaluate((u) => fetch(u, { method: "POST", body: "{}" }).then((r) => r.text()), `http://127.0.0.1:${port}/v1/chat/completions`);
    expect(got).toBe("reached");
  } finally {
    other.close();
  }

  // The page of running HTML notes, opened on its own, is still sandboxed.
  const tab = await app.browser.context.newPage();
  await tab.goto(`${app.server.url}/app/html-frame.html`);
  expect(await tab.evaluate(() => self.origin)).toBe("null");
  expect(
    await tab.evaluate(() => {
      try {
        return String(localStorage.length);
      } catch {
        return "blocked";
      }
    }),
  ).toBe("blocked");
  await tab.close();
  await page.close();
});

test("a page of another site cannot have the browser forge the client address of its guesses", async () => {
  // Any page open in a browser on the server's machine: its own origin.
  const site = http.createServer((_req, res) => {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end("<!doctype html><title>elsewhere</title>");
  });
  await new Promise<void>((r) => site.listen(0, "127.0.0.1", () => r()));
  const sitePort = (site.address() as AddressInfo).port;
  const page = await app.browser.context.newPage();
  try {
    await page.goto(`http://127.0.0.1:${sitePort}/`);
    const outcomes = await page.evaluate(async (server) => {
      const got: string[] = [];
      for (let i = 0; i < 14; i++) {
        try {
          const r = await fetch(`${server}/api/v1/auth/login`, {
            method: "POST",
            headers: { "Content-Type": "application/json", "X-Real-IP": `198.51.100.${i + 1}` },
            body: JSON.stringify({ email: "admin@larko.example", password: `guess-${i}` }),
          });
          got.push(String(r.status));
        } catch {
          got.push("blocked");
        }
      }
      return got;
    }, app.server.url);
    // The pre-flight does not allow the header: not one guess leaves the browser.
    expect(outcomes).toEqual(Array(14).fill("blocked"));
    // What the interface itself sends still passes: the reply is readable.
    const plain = await page.evaluate(async (server) => {
      const r = await fetch(`${server}/api/v1/auth/login`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email: "admin@larko.example", password: "guess-plain" }),
      });
      return `${r.status} ${(await r.json()).code}`;
    }, app.server.url);
    expect(plain).toBe("401 bad_credentials");
  } finally {
    await page.close();
    site.close();
  }
});
