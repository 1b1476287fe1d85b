// The sync bases in the browser's IndexedDB, read back after a reload.
import { createServer, type Server } from "node:http";
import { resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import type { BrowserContext, Page } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, expect, test } from "vitest";
import { launchBrowser, type RunningBrowser } from "../tests/support/browser";
import { freePort } from "../tests/support/server";

const here = dirname(fileURLToPath(import.meta.url));
let http: Server;
let base = "";
let context: BrowserContext;
let browser: RunningBrowser;

beforeAll(async () => {
  const out = await build({
    configFile: false,
    logLevel: "silent",
    build: { write: false, minify: false, lib: { entry: resolve(here, "support/base-store-entry.ts"), formats: ["iife"], name: "baseStoreBundle" } },
  });
  const bundle = (Array.isArray(out) ? out[0] : (out as { output: { code: string }[] })).output[0].code;
  const port = await freePort();
  http = createServer((req, res) => {
    if (req.url === "/bundle.js") {
      res.writeHead(200, { "Content-Type": "text/javascript" });
      res.end(bundle);
    } else {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(`<!doctype html><meta charset="utf-8"><script src="/bundle.js"></script>`);
    }
  });
  await new Promise<void>((r) => http.listen(port, "127.0.0.1", r));
  base = `http://127.0.0.1:${port}/`;
  browser = await launchBrowser();
  context = browser.context;
});

afterAll(async () => {
  await browser?.close();
  await new Promise((r) => (http ? http.close(r) : r(null)));
});

async function open(): Promise<Page> {
  const page = await context.newPage();
  await page.goto(base);
  await page.waitForFunction(() => "baseStoreE2E" in globalThis);
  return page;
}

test("10,000 bases survive a reload; the record stays small; a vault's bases go with it", async () => {
  const page = await open();
  const saved = await page.evaluate(async () => {
    const { SplitStateStore, AppStateStore } = (globalThis as any).baseStoreE2E;
    const store = new SplitStateStore(new AppStateStore(localStorage));
    const bases: Record<string, string> = {};
    const versions: Record<string, number> = {};
    for (let i = 0; i < 10_000; i++) {
      bases[`n${i}.md`] = `text ${i} `.repeat(200);
      versions[`n${i}.md`] = 1;
    }
    await store.save({ vaults: { "4": { id: 4, name: "v", cursor: 9, versions, bases, localPath: "opfs://4" } } });
    bases["n1.md"] = "changed";
    delete bases["n2.md"];
    await store.save({ vaults: { "4": { id: 4, name: "v", cursor: 10, versions, bases, localPath: "opfs://4" } } });
    return localStorage.getItem("pelnik.desktop.state.v1")!.length;
  });
  expect(saved).toBeLessThan(400_000);
  await page.reload();
  await page.waitForFunction(() => "baseStoreE2E" in globalThis);
  const loaded = await page.evaluate(async () => {
    const { SplitStateStore, AppStateStore } = (globalThis as any).baseStoreE2E;
    const store = new SplitStateStore(new AppStateStore(localStorage));
    const st = await store.load();
    const v = st.vaults["4"];
    const out = { cursor: v.cursor, count: Object.keys(v.bases).length, n1: v.bases["n1.md"], n2: v.bases["n2.md"] ?? null, n3: v.bases["n3.md"].slice(0, 7) };
    await store.save({ vaults: {} });
    const again = await new SplitStateStore(new AppStateStore(localStorage)).load();
    const { IndexedDbBaseStore } = (globalThis as any).baseStoreE2E;
    return { ...out, after: Object.keys(again.vaults).length, left: Object.keys(await new IndexedDbBaseStore().all(4)).length };
  });
  expect(loaded).toEqual({ cursor: 10, count: 9999, n1: "changed", n2: null, n3: "text 3 ", after: 0, left: 0 });
});

test("bases go in bounded slices: a base larger than a slice, removals beyond one, and paths across page ends", async () => {
  const page = await open();
  const got = await page.evaluate(async () => {
    const { IndexedDbBaseStore } = (globalThis as any).baseStoreE2E;
    const store = new IndexedDbBaseStore();
    const puts: [string, string][] = [];
    for (let i = 0; i < 1_600; i++) puts.push([`d/${String(i).padStart(4, "0")}.md`, `base ${i}`]);
    // Over one slice's characters on its own, between small ones.
    puts.splice(700, 0, ["big.md", "x".repeat(5 << 20)]);
    await store.apply(9, puts, []);
    const first = await store.all(9);
    const removes = puts.slice(0, 1_100).map(([p]) => p);
    await store.apply(9, [["d/1599.md", "changed"]], removes);
    const second = await store.all(9);
    const other = await store.all(10);
    return {
      first: Object.keys(first).length,
      big: first["big.md"]?.length,
      firstOk: puts.every(([p, t]) => first[p] === t),
      second: Object.keys(second).length,
      gone: removes.some((p) => p in second),
      last: second["d/1599.md"],
      kept: second["d/1500.md"],
      other: Object.keys(other).length,
    };
  });
  expect(got).toEqual({ first: 1_601, big: 5 << 20, firstOk: true, second: 501, gone: false, last: "changed", kept: "base 1500", other: 0 });
});

test("a page closed while bases are written ahead of the record: each base old or new, none the record does not know taken, and the next save removes those", async () => {
  const page = await open();
  await page.evaluate(async () => {
    const { SplitStateStore, AppStateStore } = (globalThis as any).baseStoreE2E;
    const store = new SplitStateStore(new AppStateStore(localStorage));
    const versions: Record<string, number> = {};
    const bases: Record<string, string> = {};
    for (let i = 0; i < 1_000; i++) {
      versions[`n${i}.md`] = 1;
      bases[`n${i}.md`] = `old ${i} `.repeat(100);
    }
    await store.save({ vaults: { "6": { id: 6, name: "v", cursor: 3, versions, bases, localPath: "opfs://6" } } });
    // A run goes on: every note at a new version, a thousand new ones; their bases go ahead, and the page is closed meanwhile.
    const ahead: Record<string, string> = {};
    for (let i = 0; i < 1_000; i++)
      for (const k of [i, i + 1_000]) {
        versions[`n${k}.md`] = 2;
        ahead[`n${k}.md`] = `new ${k} `.repeat(100);
      }
    void store.writeAhead({ id: 6, name: "v", cursor: 9, versions, bases: ahead, localPath: "opfs://6" });
    await new Promise((r) => setTimeout(r, 5));
  });
  await page.close();
  const next = await open();
  const got = await next.evaluate(async () => {
    const { SplitStateStore, AppStateStore, IndexedDbBaseStore } = (globalThis as any).baseStoreE2E;
    const store = new SplitStateStore(new AppStateStore(localStorage));
    const st = await store.load();
    const v = st.vaults["6"];
    let whole = 0;
    let fresh = 0;
    for (let i = 0; i < 1_000; i++) {
      const t = v.bases[`n${i}.md`];
      if (t === `old ${i} `.repeat(100)) whole++;
      else if (t === `new ${i} `.repeat(100)) (whole++, fresh++);
    }
    const unknown = Object.keys(v.bases).filter((p) => Number(p.slice(1, -3)) >= 1_000).length;
    const strays = Object.keys(await new IndexedDbBaseStore().all(6)).filter((p) => Number(p.slice(1, -3)) >= 1_000).length;
    await store.save(st);
    const left = Object.keys(await new IndexedDbBaseStore().all(6)).filter((p) => Number(p.slice(1, -3)) >= 1_000).length;
    return { cursor: v.cursor, version: v.versions["n5.md"], whole, fresh, unknown, strays, left };
  });
  // The record as it was stored; every base one of the two texts.
  expect(got).toMatchObject({ cursor: 3, version: 1, whole: 1_000, unknown: 0, left: 0 });
  console.log(`written ahead before the close: ${got.fresh} of the 1,000 known notes, ${got.strays} of the 1,000 new ones`);
});
