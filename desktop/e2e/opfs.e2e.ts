// The private-storage back-end and the sealed session tokens in Debian's
// Chromium: a page on 127.0.0.1 (a secure context) runs the bundled modules.
// A second host name mapped to 127.0.0.1 stands for a LAN address over plain
// HTTP, where the browser withholds private storage and WebCrypto. Reads
// racing another tab's writes get one whole version.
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
let lanBase = "";
let context: BrowserContext;
let browser: RunningBrowser;

beforeAll(async () => {
  const out = await build({
    configFile: false,
    logLevel: "silent",
    build: { write: false, minify: false, lib: { entry: resolve(here, "support/opfs-entry.ts"), formats: ["iife"], name: "syncE2EBundle" } },
  });
  const bundle = (Array.isArray(out) ? out[0] : out as { output: { code: string }[] }).output[0].code;
  const page = `<!doctype html><meta charset="utf-8"><title>sync e2e</title><script src="/bundle.js"></script>`;
  const port = await freePort();
  http = createServer((req, res) => {
    if (req.url === "/bundle.js") {
      res.writeHead(200, { "Content-Type": "text/javascript" });
      res.end(bundle);
    } else {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(page);
    }
  });
  await new Promise<void>((r) => http.listen(port, "127.0.0.1", r));
  base = `http://127.0.0.1:${port}/`;
  lanBase = `http://notes.lan.test:${port}/`;
  browser = await launchBrowser();
  context = browser.context;
});

afterAll(async () => {
  await browser?.close();
  await new Promise((r) => (http ? http.close(r) : r(null)));
});

async function open(url: string): Promise<Page> {
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(url);
  await page.waitForFunction(() => "syncE2E" in globalThis);
  expect(errors).toEqual([]);
  return page;
}

test("private storage: folders, bytes, hidden entries, existence and removal", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const m = (globalThis as any).syncE2E;
    const io = new m.OpfsVaultIO(() => ({ id: -1, name: "tmp", localPath: "opfs://local" }));
    await io.write("", "x/y/z.md", "# 标题\n");
    await io.write("", ".obsidian/app.json", "{}");
    await io.write("", ".DS_Store", "x");
    await io.write("", ".trash/old.md", "t");
    await io.write("", ".larko/history/a/1.md", "h");
    await io.write("", "a/.keep", "");
    await io.write("", "名字 #?%.md", "odd");
    const bytes = new Uint8Array(100000).map((_, i) => (i * 131) & 0xff);
    await io.writeBinary("", "img/p.bin", bytes);
    await io.write("", "x/y/z.md", "short");
    const root = await navigator.storage.getDirectory();
    const dirs: string[] = [];
    for await (const [name] of (root as any).entries()) dirs.push(name);
    const back = await io.readBinary("", "img/p.bin");
    const meta = await io.listMeta("");
    const out = {
      dirs,
      list: (await io.list("")).sort(),
      text: await io.read("", "x/y/z.md"),
      odd: await io.read("", "名字 #?%.md"),
      bytesOk: back.length === bytes.length && back.every((b: number, i: number) => b === bytes[i]),
      size: meta.find((x: any) => x.path === "img/p.bin")?.size,
      mtimeSet: meta.every((x: any) => x.mtime > 0),
      dirExists: await io.exists("", "x"),
      fileExists: await io.exists("", "x/y/z.md"),
      missingExists: await io.exists("", "nope/z.md"),
      emptyPath: await io.write("", "//", "x").then(() => "ok", (e: Error) => e.message),
    };
    await io.remove("", "x/y/z.md");
    const afterRemove = await io.exists("", "x/y/z.md");
    await m.removeVaultStorage(-1);
    await m.removeVaultStorage(-1);
    const dirsAfter: string[] = [];
    for await (const [name] of (root as any).entries()) dirsAfter.push(name);
    return { ...out, afterRemove, dirsAfter };
  });
  expect(r).toEqual({
    dirs: ["vault--1"],
    list: [".larko/history/a/1.md", ".trash/old.md", "a/.keep", "img/p.bin", "x/y/z.md", "名字 #?%.md"],
    text: "short",
    odd: "odd",
    bytesOk: true,
    size: 100000,
    mtimeSet: true,
    dirExists: false,
    fileExists: true,
    missingExists: false,
    emptyPath: "空路径：//",
    afterRemove: false,
    dirsAfter: [],
  });
  await page.close();
});

test("copy between two private vaults, and occupied folders", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const m = (globalThis as any).syncE2E;
    const src = m.opfsStorage.ioFor({ id: 5, localPath: "opfs://5" });
    const dst = m.opfsStorage.ioFor({ id: -2, localPath: "opfs://-2" });
    await src.write("", "a.md", "A");
    await src.writeBinary("", "b/c.png", new Uint8Array([1, 2, 3]));
    await src.write("", ".larko/cache/content.json", "{}");
    const n = await m.copyVaultFiles(src, "opfs://5", dst, "opfs://-2", null);
    const res = {
      n,
      copied: (await dst.list("")).sort(),
      srcKept: (await src.list("")).sort(),
      occupied5: await m.opfsStorage.isOccupied("vault-5"),
      occupiedNone: await m.opfsStorage.isOccupied("vault-77"),
    };
    await m.opfsStorage.removeDir("vault-5");
    await m.opfsStorage.removeDir("vault--2");
    return { ...res, occupiedAfter: await m.opfsStorage.isOccupied("vault-5") };
  });
  expect(r).toEqual({
    n: 2,
    copied: ["a.md", "b/c.png"],
    srcKept: [".larko/cache/content.json", "a.md", "b/c.png"],
    occupied5: true,
    occupiedNone: false,
    occupiedAfter: false,
  });
  await page.close();
});

test("kept folder handles: removed and recreated folders, renamed folders, two vaults, a switched vault", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const m = (globalThis as any).syncE2E;
    const root: any = await navigator.storage.getDirectory();
    const sub = async (dir: string, ...parts: string[]) => {
      let d = await root.getDirectoryHandle(dir);
      for (const p of parts) d = await d.getDirectoryHandle(p);
      return d;
    };
    const fail = (p: Promise<unknown>) => p.then(() => "ok", (e: Error) => e.name);
    const io = m.opfsStorage.ioFor({ id: 7, localPath: "opfs://7" });
    await io.write("", "a/b/x.md", "1");
    await io.read("", "a/b/x.md");
    // Removed behind the layer's back (another page, say): reads fail as not
    // found, a write lands in a recreated folder, never in the removed one.
    await (await sub("vault-7")).removeEntry("a", { recursive: true });
    const readGone = await fail(io.read("", "a/b/x.md"));
    const existsGone = await io.exists("", "a/b/x.md");
    await io.write("", "a/b/y.md", "2");
    const afterRecreate = { list: await io.list(""), y: await io.read("", "a/b/y.md") };
    // Removed and recreated with other content: the layer sees the new folder.
    await (await sub("vault-7")).removeEntry("a", { recursive: true });
    const a2 = await (await sub("vault-7")).getDirectoryHandle("a", { create: true });
    const b2 = await a2.getDirectoryHandle("b", { create: true });
    const w = await (await b2.getFileHandle("z.md", { create: true })).createWritable();
    await w.write("3");
    await w.close();
    const recreated = { z: await io.read("", "a/b/z.md"), yExists: await io.exists("", "a/b/y.md") };
    await io.write("", "a/b/q.md", "4");
    const recreatedList = (await io.list("")).sort();
    // A folder renamed (copied under the new name, the old one removed):
    // writes under either name land where they are addressed.
    await io.write("", "old/n.md", "N");
    await io.write("", "new/n.md", await io.read("", "old/n.md"));
    await io.remove("", "old/n.md");
    await (await sub("vault-7")).removeEntry("old");
    await io.write("", "new/m.md", "M");
    await io.write("", "old/o.md", "O");
    const renamed = (await io.list("")).filter((p: string) => !p.startsWith("a/")).sort();
    // Two vaults with the same paths stay apart, also after one is removed.
    const v5 = m.opfsStorage.ioFor({ id: 5, localPath: "opfs://5" });
    const v6 = new m.OpfsVaultIO(() => ({ id: 6, localPath: "opfs://6" }));
    await v5.write("", "n/x.md", "five");
    await v6.write("", "n/x.md", "six");
    await m.removeVaultStorage({ id: 5, localPath: "opfs://5" });
    await v5.write("", "n/y.md", "five again");
    const vaults = { five: (await v5.list("")).sort(), six: await v6.read("", "n/x.md"), sixList: await v6.list("") };
    // One back-end over a live record: switching the vault switches the directory.
    let active = { id: 8, localPath: "opfs://8" };
    const live = new m.OpfsVaultIO(() => active);
    await live.write("", "s/t.md", "eight");
    active = { id: 9, localPath: "opfs://9" };
    await live.write("", "s/t.md", "nine");
    const switched = {
      nine: await live.read("", "s/t.md"),
      eight: await m.opfsStorage.ioFor({ id: 8, localPath: "opfs://8" }).read("", "s/t.md"),
    };
    for (const d of ["vault-5", "vault-6", "vault-7", "vault-8", "vault-9"]) await m.opfsStorage.removeDir(d);
    return { readGone, existsGone, afterRecreate, recreated, recreatedList, renamed, vaults, switched };
  });
  expect(r).toEqual({
    readGone: "NotFoundError",
    existsGone: false,
    afterRecreate: { list: ["a/b/y.md"], y: "2" },
    recreated: { z: "3", yExists: false },
    recreatedList: ["a/b/q.md", "a/b/z.md"],
    renamed: ["new/m.md", "new/n.md", "old/o.md"],
    vaults: { five: ["n/y.md"], six: "six", sixList: ["n/x.md"] },
    switched: { nine: "nine", eight: "eight" },
  });
  await page.close();
});

test("listings keep the depth-first order of a plain walk and their metadata", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const m = (globalThis as any).syncE2E;
    const io = m.opfsStorage.ioFor({ id: 11, localPath: "opfs://11" });
    const paths: string[] = [];
    for (let i = 0; i < 240; i++) paths.push(`d${i % 6}/e${i % 4}/${i % 3 ? "f" + (i % 5) + "/" : ""}n${i}.md`);
    paths.push("top.md", ".git/HEAD", "d0/.DS_Store", ".trash/t.md");
    await Promise.all(paths.map((p, i) => io.write("", p, "x".repeat(i))));
    // The reference: a plain sequential depth-first walk with the hidden rules.
    const ref: string[] = [];
    const walk = async (d: any, prefix: string) => {
      for await (const [name, h] of d.entries()) {
        if (h.kind === "directory") {
          if (name.startsWith(".") && name !== ".trash" && name !== ".larko") continue;
          await walk(h, prefix + name + "/");
        } else if (!name.startsWith(".") || name === ".keep") ref.push(prefix + name);
      }
    };
    await walk(await (await navigator.storage.getDirectory()).getDirectoryHandle("vault-11"), "");
    const list = await io.list("");
    const meta = await io.listMeta("");
    const sizesOk = meta.every((x: any) => x.size === paths.indexOf(x.path) && x.mtime > 0);
    await m.opfsStorage.removeDir("vault-11");
    return { same: JSON.stringify(list) === JSON.stringify(ref), n: list.length, metaOrder: JSON.stringify(meta.map((x: any) => x.path)) === JSON.stringify(ref), sizesOk };
  });
  expect(r).toEqual({ same: true, n: 242, metaOrder: true, sizesOk: true });
  await page.close();
});

test("listings run in a worker of their own, ended once answered; listings asked together share a walk; each shows every write answered before it", async () => {
  const page = await open(base);
  await page.evaluate(async () => {
    const g = globalThis as any;
    await g.syncE2E.removeVaultStorage(34);
    // The storage worker is running before the count below is taken.
    await new g.syncE2E.OpfsVaultIO(() => ({ id: 34, localPath: "opfs://34" })).write("", "first.md", "1");
  });
  const running = page.workers().length;
  const r = await page.evaluate(async () => {
    const g = globalThis as any;
    const io = new g.syncE2E.OpfsVaultIO(() => ({ id: 34, localPath: "opfs://34" }));
    const wrong: string[] = [];
    for (let round = 0; round < 3; round++) {
      // One at a time, so no write piles up into the helpers.
      for (let i = 0; i < 20; i++) await io.write("", `r${round}/n${i}.md`, "x".repeat(round * 20 + i));
      const walks = g.syncE2E.listingWalks();
      const [a, b, paths] = await Promise.all([io.listMeta(""), io.listMeta(""), io.list("")]);
      // The first walks; the other two, asked while it ran, share the next.
      if (g.syncE2E.listingWalks() - walks > 2) wrong.push(`round ${round}: ${g.syncE2E.listingWalks() - walks} walks`);
      if (JSON.stringify(paths) !== JSON.stringify(a.map((m: any) => m.path))) wrong.push(`round ${round}: paths and stamps differ`);
      // A write answered while a listing runs shows in every listing asked after it.
      const running = io.listMeta("");
      await io.write("", `late${round}.md`, "late");
      const [late, latePaths] = await Promise.all([io.listMeta(""), io.list("")]);
      await running;
      if (!late.some((m: any) => m.path === `late${round}.md` && m.size === 4)) wrong.push(`round ${round}: the late write is not listed with its stamp`);
      if (!latePaths.includes(`late${round}.md`)) wrong.push(`round ${round}: the late write is not listed`);
      await io.remove("", `late${round}.md`);
      for (const listing of [a, b]) {
        const sizes = new Map(listing.map((m: any) => [m.path, m.size]));
        if (listing.length !== 1 + (round + 1) * 20) wrong.push(`round ${round}: ${listing.length} files`);
        for (let k = 0; k <= round; k++) for (let i = 0; i < 20; i++) if (sizes.get(`r${k}/n${i}.md`) !== k * 20 + i) wrong.push(`round ${round}: r${k}/n${i}.md`);
      }
    }
    return wrong;
  });
  expect(r).toEqual([]);
  // The listings' worker ends once they have stopped; none stays behind.
  await expect.poll(() => page.workers().length, { timeout: 60_000 }).toBe(running);
  await page.evaluate(() => (globalThis as any).syncE2E.removeVaultStorage(34));
  await page.close();
});

test("a JSON file is parsed in the storage worker: its value arrives, malformed text fails, after a write the new value", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const m = (globalThis as any).syncE2E;
    const io = m.opfsStorage.ioFor({ id: 12, localPath: "opfs://12" });
    const value = { v: 1, entries: [["a.md", 5, 3, "abc"], ["b/c.md", 7, 2, "中文"]] };
    await io.write("", ".larko/cache/content.json", JSON.stringify(value));
    const first = await io.readJson("", ".larko/cache/content.json");
    await io.write("", ".larko/cache/content.json", '{"v":1,"entries":[');
    const bad = await io.readJson("", ".larko/cache/content.json").then(
      () => "parsed",
      (e: Error) => e.name,
    );
    await io.write("", ".larko/cache/content.json", "[1,2]");
    const again = await io.readJson("", ".larko/cache/content.json");
    const missing = await io.readJson("", ".larko/cache/none.json").then(
      () => "parsed",
      (e: Error) => e.name,
    );
    await m.opfsStorage.removeDir("vault-12");
    return { same: JSON.stringify(first) === JSON.stringify(value), bad, again, missing };
  });
  expect(r).toEqual({ same: true, bad: "SyntaxError", again: [1, 2], missing: "NotFoundError" });
  await page.close();
});

test("a JSON array handed over in batches: the other fields at once, the items in order, malformed and missing files fail", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const m = (globalThis as any).syncE2E;
    const io = m.opfsStorage.ioFor({ id: 14, localPath: "opfs://14" });
    const entries = Array.from({ length: 1003 }, (_, i) => [`n${i}.md`, i, i * 2, "字".repeat(i % 50)]);
    await io.write("", "c.json", JSON.stringify({ v: 1, entries, extra: "x" }));
    const r1 = await io.readJsonBatches("", "c.json", "entries", 250);
    const got: unknown[] = [];
    const sizes: number[] = [];
    for await (const b of r1.items) {
      sizes.push(b.length);
      got.push(...b);
    }
    // Given up after one batch: the worker lets the rest go, and reads again afterwards.
    const r2 = await io.readJsonBatches("", "c.json", "entries", 500);
    for await (const _b of r2.items) break;
    await io.write("", "d.json", "[1,2]");
    const r3 = await io.readJsonBatches("", "d.json", "entries", 10);
    await io.write("", "e.json", '{"v":1,"entries":[');
    const bad = await io.readJsonBatches("", "e.json", "entries", 10).then(
      () => "parsed",
      (e: Error) => e.name,
    );
    const missing = await io.readJsonBatches("", "none.json", "entries", 10).then(
      () => "parsed",
      (e: Error) => e.name,
    );
    await m.opfsStorage.removeDir("vault-14");
    return { head: r1.head, same: JSON.stringify(got) === JSON.stringify(entries), sizes, noItems: r3.items, bad, missing };
  });
  expect(r).toEqual({ head: { v: 1, extra: "x" }, same: true, sizes: [250, 250, 250, 250, 3], noItems: null, bad: "SyntaxError", missing: "NotFoundError" });
  await page.close();
});

test("the worker that hands a JSON array over stays while its batches are taken, however slowly, and ends once idle after", async () => {
  const page = await open(base);
  await page.evaluate(() => (globalThis as any).syncE2E.stopStorageWorker());
  await expect.poll(() => page.workers().length, { timeout: 60_000 }).toBe(0);
  const r = await page.evaluate(async () => {
    const m = (globalThis as any).syncE2E;
    m.storageWorkerLimits({ idleMs: 1_000 });
    const io = m.opfsStorage.ioFor({ id: 15, localPath: "opfs://15" });
    const entries = Array.from({ length: 600 }, (_, i) => [`n${i}.md`, i]);
    await io.write("", "c.json", JSON.stringify({ v: 1, entries }));
    const { items } = await io.readJsonBatches("", "c.json", "entries", 200);
    const got: unknown[] = [];
    for await (const b of items) {
      got.push(...b);
      // A reader slower than the idle time: the list must still be there.
      await new Promise((resolve) => setTimeout(resolve, 2_500));
    }
    m.storageWorkerLimits();
    return JSON.stringify(got) === JSON.stringify(entries);
  });
  expect(r).toBe(true);
  // Both the storage worker and the one that parsed the list end once idle.
  await expect.poll(() => page.workers().length, { timeout: 60_000 }).toBe(0);
  await page.evaluate(() => (globalThis as any).syncE2E.opfsStorage.removeDir("vault-15"));
  await page.close();
});

test("a file written in parts: the parts joined arrive whole, a write given up midway leaves the old file and no stray file", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const m = (globalThis as any).syncE2E;
    const io = m.opfsStorage.ioFor({ id: 13, localPath: "opfs://13" });
    const path = ".larko/cache/content.json";
    // Multi-byte text split across parts, a few megabytes in all.
    const parts = Array.from({ length: 24 }, (_, i) => `${i}:` + "字a\"\n".repeat(40_000 + i));
    async function* gen(list: string[], failAt = -1) {
      for (let i = 0; i < list.length; i++) {
        if (i === failAt) throw new Error("given up");
        await new Promise((res) => setTimeout(res, 0));
        yield list[i];
      }
    }
    await io.writeParts("", path, gen(parts));
    const whole = (await io.read("", path)) === parts.join("");
    // A second write, given up after half its parts: the first stays.
    const other = parts.map((p) => p.replace(/字/g, "词"));
    const failed = await io.writeParts("", path, gen(other, 12)).then(
      () => "written",
      (e: Error) => e.message,
    );
    const kept = (await io.read("", path)) === parts.join("");
    // Another file written meanwhile, in plain writes, is not disturbed; a part-write after it wins.
    await io.write("", "a.md", "plain");
    await io.writeParts("", path, gen(["{", '"v":1', "}"]));
    const last = await io.readJson("", path);
    const listed = await io.list("");
    // Nothing of the given-up write is left in the vault's folder.
    const raw: string[] = [];
    const walk = async (dir: any, prefix: string) => {
      for await (const [name, h] of dir.entries()) {
        if (h.kind === "directory") await walk(h, prefix + name + "/");
        else raw.push(prefix + name);
      }
    };
    await walk(await (await navigator.storage.getDirectory()).getDirectoryHandle("vault-13"), "");
    await m.opfsStorage.removeDir("vault-13");
    return { whole, failed, kept, last, listed: listed.sort(), raw: raw.sort() };
  });
  expect(r).toEqual({
    whole: true,
    failed: "given up",
    kept: true,
    last: { v: 1 },
    listed: [".larko/cache/content.json", "a.md"],
    raw: [".larko/cache/content.json", "a.md"],
  });
  await page.close();
});

test("session tokens are sealed with a key that survives a reload and cannot be exported", async () => {
  const page = await open(base);
  const stored = await page.evaluate(async () => {
    const m = (globalThis as any).syncE2E;
    const st = new m.AppStateStore(localStorage, new m.TokenSealer(new m.IndexedDbKeyStore()));
    await st.save({
      account: { serverUrl: "https://n.example", email: "a@b", userId: 3, deviceId: "d", tokens: { access: "ACCESS-SECRET", refresh: "REFRESH-SECRET" } },
      vaults: {},
    });
    const key = await new m.IndexedDbKeyStore().get();
    const exported = await crypto.subtle.exportKey("raw", key).then(() => "exported", () => "refused");
    return { text: localStorage.getItem("pelnik.desktop.state.v1"), extractable: key.extractable, exported };
  });
  expect(stored.text).not.toContain("SECRET");
  expect(stored.extractable).toBe(false);
  expect(stored.exported).toBe("refused");

  await page.reload();
  await page.waitForFunction(() => "syncE2E" in globalThis);
  const tokens = await page.evaluate(async () => {
    const m = (globalThis as any).syncE2E;
    const st = new m.AppStateStore(localStorage, new m.TokenSealer(new m.IndexedDbKeyStore()));
    return (await st.load()).account.tokens;
  });
  expect(tokens).toEqual({ access: "ACCESS-SECRET", refresh: "REFRESH-SECRET" });
  await page.close();
});

test("two sealers starting at once settle on one key", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const m = (globalThis as any).syncE2E;
    const req = indexedDB.deleteDatabase("pelnik-keys");
    await new Promise((res) => (req.onsuccess = req.onerror = res));
    const a = new m.TokenSealer(new m.IndexedDbKeyStore());
    const b = new m.TokenSealer(new m.IndexedDbKeyStore());
    const [sa, sb] = await Promise.all([a.seal({ access: "A", refresh: "1" }), b.seal({ access: "B", refresh: "2" })]);
    const c = new m.TokenSealer(new m.IndexedDbKeyStore());
    return [await c.open(sa), await c.open(sb)];
  });
  expect(r).toEqual([
    { access: "A", refresh: "1" },
    { access: "B", refresh: "2" },
  ]);
  await page.close();
});

test("plain HTTP from a LAN address: the notice is due and storage fails clearly", async () => {
  const page = await open(lanBase);
  const r = await page.evaluate(async () => {
    const m = (globalThis as any).syncE2E;
    const io = new m.OpfsVaultIO(() => ({ id: 1 }));
    const st = new m.AppStateStore(localStorage, new m.TokenSealer(new m.IndexedDbKeyStore()));
    await st.save({
      account: { serverUrl: "https://n.example", email: "a@b", userId: 3, deviceId: "d", tokens: { access: "ACCESS-SECRET", refresh: "R" } },
      vaults: {},
    });
    return {
      secure: globalThis.isSecureContext,
      notice: m.needsSecureContextNotice(),
      write: await io.write("", "a.md", "x").then(() => "ok", (e: Error) => e.message),
      stored: localStorage.getItem("pelnik.desktop.state.v1"),
    };
  });
  expect(r.secure).toBe(false);
  expect(r.notice).toBe(true);
  expect(r.write).toBe("浏览器的私有文件存储不可用（需要 HTTPS 或本机地址）");
  expect(r.stored).not.toContain("SECRET");
  expect(JSON.parse(r.stored!).account.email).toBe("a@b");
  const onLoopback = await open(base);
  expect(await onLoopback.evaluate(() => (globalThis as any).syncE2E.needsSecureContextNotice())).toBe(false);
  await page.close();
  await onLoopback.close();
});

// Old and new contents of file i: distinct lengths and markers, so a torn
// file (a prefix, or a mix of both) matches neither.
const CRASH_FILES = 150;
const crashHelpers = `
  globalThis.oldText = (i) => "OLD " + i + " " + "o".repeat(20000 + i);
  globalThis.newText = (i) => "NEW " + i + " " + "n".repeat(60000 + i);
  globalThis.crashPath = (i) => "c" + (i % 7) + "/f" + i + ".md";
`;

async function checkOldOrNew(page: Page): Promise<{ bad: string[]; listed: number; news: number }> {
  await page.evaluate(crashHelpers);
  return page.evaluate(async (n) => {
    const g = globalThis as any;
    const io = new g.syncE2E.OpfsVaultIO(() => ({ id: 31, localPath: "opfs://31" }));
    const bad: string[] = [];
    let news = 0;
    for (let i = 0; i < n; i++) {
      const t = await io.read("", g.crashPath(i)).catch((e: Error) => "MISSING " + e.name);
      if (t === g.newText(i)) news++;
      else if (t !== g.oldText(i)) bad.push(g.crashPath(i) + ": " + t.slice(0, 20) + "… (" + t.length + ")");
    }
    const listed = (await io.list("")).length;
    await g.syncE2E.removeVaultStorage(31);
    return { bad, listed, news };
  }, CRASH_FILES);
}

async function writeOld(page: Page): Promise<void> {
  await page.evaluate(crashHelpers);
  await page.evaluate(async (n) => {
    const g = globalThis as any;
    const io = new g.syncE2E.OpfsVaultIO(() => ({ id: 31, localPath: "opfs://31" }));
    await g.syncE2E.removeVaultStorage(31);
    await Promise.all(Array.from({ length: n }, (_, i) => io.write("", g.crashPath(i), g.oldText(i))));
  }, CRASH_FILES);
}

test("a storage worker stopped in the middle of a batch leaves every file old or new, none torn or missing", async () => {
  const page = await open(base);
  await writeOld(page);
  const r = await page.evaluate(async (n) => {
    const g = globalThis as any;
    const w = await g.syncE2E.storageWorker();
    if (!w) return { worker: false, landed: 0, failed: 0, issued: 0, again: "" };
    const io = new g.syncE2E.OpfsVaultIO(() => ({ id: 31, localPath: "opfs://31" }));
    let landed = 0;
    let failed = 0;
    // One write per turn of the page, so each goes to the worker in a
    // message of its own and their answers come back one by one; stopped
    // once some writes are through and others are not.
    const all: Promise<unknown>[] = [];
    for (let i = 0; i < n; i++) {
      all.push(
        io.write("", g.crashPath(i), g.newText(i)).then(
          () => landed++,
          () => failed++,
        ),
      );
      if (landed >= 5) break;
      await new Promise((r) => setTimeout(r, 0));
    }
    const issued = all.length;
    await g.syncE2E.stopStorageWorker();
    // The path written last still has its write in flight: asked again at
    // once, it goes to a new worker.
    const again = await io.write("", g.crashPath(issued - 1), g.newText(issued - 1)).then(
      () => "written",
      (e: Error) => e.message,
    );
    await Promise.all(all);
    return { worker: true, landed, failed, issued, again };
  }, CRASH_FILES);
  expect(r.worker).toBe(true);
  expect(r.again).toBe("written");
  expect(r.landed + r.failed).toBe(r.issued);
  // The worker was stopped with writes in flight.
  expect(r.failed).toBeGreaterThan(0);
  const after = await checkOldOrNew(page);
  expect(after.bad).toEqual([]);
  expect(after.listed).toBe(CRASH_FILES);
  // Every acknowledged write is there.
  expect(after.news).toBeGreaterThanOrEqual(r.landed);
  await page.close();
});

test("after one walk, listings take no walk yet show every change: this tab's writes and removals, another tab's, a worker stopped mid-batch; a change no tab can place walks again", async () => {
  const page = await open(base);
  const other = await open(base);
  const vault = { id: 42, localPath: "opfs://42" };
  await page.evaluate(async (vault) => {
    const g = globalThis as any;
    await g.syncE2E.removeVaultStorage(42);
    const io = new g.syncE2E.OpfsVaultIO(() => vault);
    for (let i = 0; i < 40; i++) await io.write("", `d${i % 4}/n${i}.md`, "x".repeat(i));
    await io.listMeta("");
  }, vault);
  // A reference listing: every file and its stamp as the folders hold them now.
  const truth = (p: Page) =>
    p.evaluate(async () => {
      const out: string[] = [];
      const walk = async (d: any, prefix: string) => {
        for await (const [name, h] of d.entries()) {
          if (h.kind === "directory") await walk(h, prefix + name + "/");
          else if (!name.startsWith(".")) {
            const f = await h.getFile();
            out.push(`${prefix}${name} ${f.size} ${f.lastModified}`);
          }
        }
      };
      await walk(await (await navigator.storage.getDirectory()).getDirectoryHandle("vault-42"), "");
      return out.sort();
    });
  const listed = (p: Page) =>
    p.evaluate(async (vault) => {
      const g = globalThis as any;
      const io = new g.syncE2E.OpfsVaultIO(() => vault);
      const walks = g.syncE2E.listingWalks();
      const meta = await io.listMeta("");
      const paths = await io.list("");
      return {
        walks: g.syncE2E.listingWalks() - walks,
        meta: meta.map((m: any) => `${m.path} ${m.size} ${m.mtime}`).sort(),
        paths: [...paths].sort(),
      };
    }, vault);

  // This tab's own changes: a new file, a longer text, a removal, bytes, parts.
  await page.evaluate(async (vault) => {
    const io = new (globalThis as any).syncE2E.OpfsVaultIO(() => vault);
    await io.write("", "new/a.md", "brand new");
    await io.write("", "d1/n1.md", "longer than before");
    await io.remove("", "d2/n2.md");
    await io.writeBinary("", "img/p.bin", new Uint8Array(3000).fill(7));
    await io.writeStamped("", "d3/n3.md", "stamped");
    await io.writeParts("", "big.md", (async function* () { yield "a"; yield "b"; })());
  }, vault);
  let r = await listed(page);
  expect(r.walks).toBe(0);
  expect(r.meta).toEqual(await truth(page));
  expect(r.paths).toEqual(r.meta.map((m: string) => m.split(" ")[0]));
  // Existence as the picture tells it, for what is there and what is gone.
  const present = await page.evaluate(async (vault) => {
    const io = new (globalThis as any).syncE2E.OpfsVaultIO(() => vault);
    const out: Record<string, boolean> = {};
    for (const p of ["new/a.md", "d1/n1.md", "d2/n2.md", "d3/n3.md", "img/p.bin", "big.md", "never.md", "d1", ".hidden.md"]) out[p] = await io.exists("", p);
    return out;
  }, vault);
  expect(present).toEqual({ "new/a.md": true, "d1/n1.md": true, "d2/n2.md": false, "d3/n3.md": true, "img/p.bin": true, "big.md": true, "never.md": false, d1: false, ".hidden.md": false });

  // Another tab's changes reach this one's listing through the channel.
  await other.evaluate(async (vault) => {
    const io = new (globalThis as any).syncE2E.OpfsVaultIO(() => vault);
    await io.write("", "from-other.md", "written in the other tab");
    await io.remove("", "d0/n4.md");
    await io.write("", "d0/n8.md", "changed in the other tab");
  }, vault);
  await expect.poll(async () => (await listed(page)).meta, { timeout: 60_000 }).toEqual(await truth(page));
  r = await listed(page);
  expect(r.walks).toBe(0);
  expect(r.meta.some((m: string) => m.startsWith("from-other.md "))).toBe(true);
  expect(
    await page.evaluate(async (vault) => {
      const io = new (globalThis as any).syncE2E.OpfsVaultIO(() => vault);
      return [await io.exists("", "from-other.md"), await io.exists("", "d0/n4.md"), await io.exists("", "d0/n8.md")];
    }, vault),
  ).toEqual([true, false, true]);

  // A storage worker stopped with writes in flight: whatever landed is listed as it is.
  await page.evaluate(async (vault) => {
    const g = globalThis as any;
    const io = new g.syncE2E.OpfsVaultIO(() => vault);
    const writes: Promise<unknown>[] = [];
    for (let i = 0; i < 60; i++) {
      writes.push(io.write("", `crash/c${i}.md`, "c".repeat(5000 + i)).catch(() => undefined));
      if (i === 30) await g.syncE2E.stopStorageWorker();
      await new Promise((res) => setTimeout(res, 0));
    }
    await Promise.all(writes);
  }, vault);
  r = await listed(page);
  expect(r.walks).toBe(0);
  expect(r.meta).toEqual(await truth(page));

  // Files changed behind the app's back, then a message naming a vault no
  // tab can place: the next listing walks, and shows them.
  await other.evaluate(async () => {
    const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle("vault-42");
    const w = await (await dir.getFileHandle("behind.md", { create: true })).createWritable();
    await w.write("unseen");
    await w.close();
    const ch = new BroadcastChannel("pelnik.tabs");
    ch.postMessage({ type: "vault-files", root: "somewhere-else", changes: [{ op: "write", path: "x.md" }], sender: "a-tab-of-another-kind" });
    ch.close();
  });
  await expect.poll(async () => (await listed(page)).meta.some((m: string) => m.startsWith("behind.md ")), { timeout: 60_000 }).toBe(true);
  r = await listed(page);
  expect(r.walks).toBe(0);
  expect(r.meta).toEqual(await truth(page));

  // The vault's storage removed in the other tab (the vault deleted there).
  await other.evaluate(() => (globalThis as any).syncE2E.removeVaultStorage(42));
  await expect.poll(async () => (await listed(page)).meta, { timeout: 60_000 }).toEqual([]);
  await other.close();
  await page.close();
});

test("a file read for a push comes with its hash, taken in the worker: a note's text and its UTF-8 bytes as the page's read gives them, an attachment's bytes", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const g = globalThis as any;
    const io = new g.syncE2E.OpfsVaultIO(() => ({ id: 36, localPath: "opfs://36" }));
    await g.syncE2E.removeVaultStorage(36);
    const hex = async (b: Uint8Array) => [...new Uint8Array(await crypto.subtle.digest("SHA-256", b as Uint8Array<ArrayBuffer>))].map((x) => x.toString(16).padStart(2, "0")).join("");
    const cases: [string, Uint8Array, boolean][] = [
      ["plain.md", new TextEncoder().encode("# 标题\n正文 ✓\n"), true],
      // A byte-order mark and a broken sequence: the text is what a read gives, the bytes that text's.
      ["bom.md", new Uint8Array([0xef, 0xbb, 0xbf, 0x41, 0xff, 0x42]), true],
      // A mark before valid text is dropped from it; one inside stays; a lone surrogate's bytes are broken too.
      ["bom-valid.md", new Uint8Array([0xef, 0xbb, 0xbf, 0x41, 0xf0, 0x9f, 0x98, 0x80]), true],
      ["mark-inside.md", new Uint8Array([0x41, 0xef, 0xbb, 0xbf, 0x42]), true],
      ["surrogate.md", new Uint8Array([0x41, 0xed, 0xa0, 0x80, 0x42]), true],
      ["empty.md", new Uint8Array(0), true],
      ["pic.bin", new Uint8Array(300_000).map((_, i) => (i * 7) & 255), false],
      // A large note with a mark: what goes is the text's bytes, not the file's.
      ["long-bom.md", new Uint8Array([0xef, 0xbb, 0xbf, ...new TextEncoder().encode("长".repeat(30_000))]), true],
    ];
    const wrong: string[] = [];
    for (const [path, bytes, text] of cases) {
      await io.writeBinary("", path, bytes);
      const got = await io.readHashed("", path, text);
      const want = text ? new TextEncoder().encode(await io.read("", path)) : bytes;
      if (text && got.text !== (await io.read("", path))) wrong.push(path + ": text");
      // A large file's bytes come as a Blob made in the worker, sent by an upload as it is; a small one's as bytes.
      if ((want.length >= 65536) !== got.bytes instanceof Blob) wrong.push(path + ": " + (got.bytes instanceof Blob ? "a Blob" : "bytes") + " at " + want.length);
      const have = got.bytes instanceof Blob ? new Uint8Array(await got.bytes.arrayBuffer()) : got.bytes;
      if (have.length !== want.length || have.some((b: number, i: number) => b !== want[i])) wrong.push(path + ": bytes");
      if (got.hash !== (await hex(want))) wrong.push(path + ": hash " + got.hash);
    }
    const missing = await io.readHashed("", "none.md", true).then(() => "read", (e: Error) => e.name);
    // A large file goes as the snapshot it was read from: once the file is
    // written again, that snapshot no longer reads (an upload of it fails)
    // rather than sending bytes other than the ones hashed.
    const snap = await io.readHashed("", "pic.bin", false);
    await io.writeBinary("", "pic.bin", new Uint8Array(300_000).fill(9));
    const afterWrite = await snap.bytes.slice(0, 1).arrayBuffer().then(() => "read", (e: Error) => e.name);
    await g.syncE2E.removeVaultStorage(36);
    return { wrong, missing, afterWrite };
  });
  expect(r.wrong).toEqual([]);
  expect(r.missing).toBe("NotFoundError");
  expect(r.afterWrite).toBe("NotReadableError");
  await page.close();
});

test("reads for a push asked all at once, large files beside small ones and a 9 MiB one: each comes whole with its hash", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const g = globalThis as any;
    const io = new g.syncE2E.OpfsVaultIO(() => ({ id: 37, localPath: "opfs://37" }));
    await g.syncE2E.removeVaultStorage(37);
    const hex = async (b: Uint8Array) => [...new Uint8Array(await crypto.subtle.digest("SHA-256", b as Uint8Array<ArrayBuffer>))].map((x) => x.toString(16).padStart(2, "0")).join("");
    const files: [string, Uint8Array, boolean][] = [];
    files.push(["big/huge.bin", new Uint8Array(9 << 20).map((_, i) => (i * 13) & 255), false]);
    for (let i = 0; i < 30; i++) files.push([`att/a${i}.bin`, new Uint8Array(700_000 + i).map((_, k) => (k + i) & 255), false]);
    for (let i = 0; i < 60; i++) files.push([`notes/n${i}.md`, new TextEncoder().encode(`# 笔记 ${i}\n` + "正文".repeat(i * 10)), true]);
    for (const [path, bytes] of files) await io.writeBinary("", path, bytes);
    // All asked in the same turn, the huge one among the first, as a first upload asks them.
    const got = await Promise.all(files.map(([path, , text]) => io.readHashed("", path, text)));
    const wrong: string[] = [];
    for (let i = 0; i < files.length; i++) {
      const [path, want] = files[i];
      const b = got[i].bytes;
      const have = b instanceof Blob ? new Uint8Array(await b.arrayBuffer()) : b;
      if (have.length !== want.length || have.some((x: number, k: number) => x !== want[k])) wrong.push(path + ": bytes");
      if (got[i].hash !== (await hex(want))) wrong.push(path + ": hash");
    }
    // Read again after them: the same hash.
    const again = await io.readHashed("", "big/huge.bin", false);
    if (again.hash !== (await hex(files[0][1]))) wrong.push("huge again: hash");
    await g.syncE2E.removeVaultStorage(37);
    return wrong;
  });
  expect(r).toEqual([]);
  await page.close();
});

test("a write that tells its stamp gives the one the listing shows, the new file's", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const g = globalThis as any;
    const io = new g.syncE2E.OpfsVaultIO(() => ({ id: 33, localPath: "opfs://33" }));
    await g.syncE2E.removeVaultStorage(33);
    await io.write("", "a/s.md", "old text, longer than the new");
    const st = await io.writeStamped("", "a/s.md", "new text");
    const listed = (await io.listMeta("")).find((m: { path: string }) => m.path === "a/s.md");
    const text = await io.read("", "a/s.md");
    await g.syncE2E.removeVaultStorage(33);
    return { st, listed: { mtime: listed.mtime, size: listed.size }, text };
  });
  expect(r.text).toBe("new text");
  expect(r.st).toEqual(r.listed);
  expect(r.st.size).toBe(8);
  await page.close();
});

test("writes that pile up spread over helper workers: each path's writes land in the order asked, none is lost", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const g = globalThis as any;
    const io = new g.syncE2E.OpfsVaultIO(() => ({ id: 32, localPath: "opfs://32" }));
    await g.syncE2E.removeVaultStorage(32);
    const writes: Promise<unknown>[] = [];
    const expected = new Map<string, string>();
    const put = (p: string, text: string) => {
      writes.push(io.write("", p, text));
      expected.set(p, text);
    };
    // Large first versions go to the storage worker before the pile-up; their
    // later versions, asked while they are still being written, must not
    // overtake them in another worker.
    for (let i = 0; i < 4; i++) put("early/e" + i + ".md", "first " + i + " " + "e".repeat(4_000_000));
    for (let i = 0; i < 400; i++) {
      const p = "d" + (i % 5) + "/n" + i + ".md";
      put(p, "v1 " + i);
      if (i % 10 === 0) {
        put(p, "v2 " + i);
        put(p, "v3 " + i + " " + "x".repeat(i));
      }
    }
    for (let i = 0; i < 4; i++) put("early/e" + i + ".md", "last " + i);
    const helpers = g.syncE2E.bulkHelpers();
    await Promise.all(writes);
    const listed: string[] = await io.list("");
    const wrong: string[] = [];
    for (const [p, text] of expected) {
      const got = await io.read("", p);
      if (got !== text) wrong.push(p + ": " + got.slice(0, 12));
    }
    await g.syncE2E.removeVaultStorage(32);
    return { helpers, listed: listed.length, files: expected.size, wrong };
  });
  expect(r.helpers).toBeGreaterThan(0);
  expect(r.wrong).toEqual([]);
  expect(r.listed).toBe(r.files);
  await page.close();
});

test("the storage worker hands over to a new one after many operations and ends when idle: a file written in parts across handovers lands whole, each path keeps its order, none is lost", async () => {
  const page = await open(base);
  // Started before the limits change, so the worker below is a new one.
  await page.evaluate(() => (globalThis as any).syncE2E.stopStorageWorker());
  await expect.poll(() => page.workers().length, { timeout: 60_000 }).toBe(0);
  const r = await page.evaluate(async () => {
    const g = globalThis as any;
    g.syncE2E.storageWorkerLimits({ recycleAfter: 40, idleMs: 1_500 });
    const io = new g.syncE2E.OpfsVaultIO(() => ({ id: 35, localPath: "opfs://35" }));
    await g.syncE2E.removeVaultStorage(35);
    const expected = new Map<string, string>();
    const ops: Promise<unknown>[] = [];
    // A file written in parts, the next part given only after more writes have
    // gone through: its worker hands over meanwhile and must stay until the end.
    let allowed = 0;
    let wake: (() => void) | null = null;
    const release = () => {
      allowed++;
      wake?.();
    };
    const parts = (async function* () {
      for (let i = 0; i < 6; i++) {
        while (allowed < i) await new Promise<void>((resolve) => (wake = resolve));
        yield `part ${i}\n`;
      }
    })();
    ops.push(io.writeParts("", "streamed.md", parts));
    expected.set("streamed.md", Array.from({ length: 6 }, (_, i) => `part ${i}\n`).join(""));
    for (let round = 0; round < 6; round++) {
      const batch: Promise<unknown>[] = [];
      for (let i = 0; i < 30; i++) {
        const p = `r/n${i}.md`;
        // Three versions of each path asked at once, and an existence check: the last version wins.
        for (let v = 1; v <= 3; v++) batch.push(io.write("", p, `round ${round} v${v} ${i}`));
        batch.push(io.exists("", p));
        expected.set(p, `round ${round} v3 ${i}`);
      }
      await Promise.all(batch);
      release();
    }
    await Promise.all(ops);
    const wrong: string[] = [];
    for (const [p, text] of expected) {
      const got = await io.read("", p).catch((e: Error) => "failed: " + e.message);
      if (got !== text) wrong.push(p + ": " + got.slice(0, 20));
    }
    const listed = (await io.list("")).length;
    g.syncE2E.storageWorkerLimits();
    return { wrong, listed, files: expected.size };
  });
  expect(r.wrong).toEqual([]);
  expect(r.listed).toBe(r.files);
  // Every worker that handed over has ended, and the last one ends once idle.
  await expect.poll(() => page.workers().length, { timeout: 60_000 }).toBe(0);
  await page.evaluate(() => (globalThis as any).syncE2E.removeVaultStorage(35));
  await page.close();
});

test("a quick read asked together with slow writes is answered before them; during a bulk write reads keep each path's order", async () => {
  const page = await open(base);
  const r = await page.evaluate(async () => {
    const g = globalThis as any;
    const io = new g.syncE2E.OpfsVaultIO(() => ({ id: 33, localPath: "opfs://33" }));
    await g.syncE2E.removeVaultStorage(33);
    await io.write("", "small.md", "small");
    // One stretch of work: the writes (too few to call in the helpers) and the
    // read go to the storage worker in one message.
    const order: string[] = [];
    const big = Array.from({ length: 3 }, (_, i) => io.write("", "big/b" + i + ".md", String(i).repeat(12_000_000)).then(() => order.push("write " + i)));
    const read = io.read("", "small.md").then((t: string) => order.push("read " + t));
    await Promise.all([...big, read]);
    // A bulk write, with reads of paths just written and of paths being written.
    const writes: Promise<unknown>[] = [];
    const reads: Promise<string>[] = [];
    for (let i = 0; i < 300; i++) {
      const p = "n/" + i + ".md";
      writes.push(io.write("", p, "v1 " + i));
      reads.push(io.read("", p));
      writes.push(io.write("", p, "v2 " + i));
    }
    const helpers = g.syncE2E.bulkHelpers();
    await Promise.all(writes);
    const got = await Promise.all(reads);
    const wrong = got.map((t, i) => (t === "v1 " + i ? "" : i + ": " + t)).filter(Boolean);
    await g.syncE2E.removeVaultStorage(33);
    return { order, helpers, wrong };
  });
  expect(r.order.indexOf("read small")).toBeGreaterThanOrEqual(0);
  expect(r.order.indexOf("read small")).toBeLessThan(r.order.length - 1);
  expect(r.helpers).toBeGreaterThan(0);
  expect(r.wrong).toEqual([]);
  await page.close();
});

test("a page closed in the middle of its writes leaves every file old or new, none torn or missing", async () => {
  const writer = await open(base);
  await writeOld(writer);
  await writer.evaluate((n) => {
    const g = globalThis as any;
    const io = new g.syncE2E.OpfsVaultIO(() => ({ id: 31, localPath: "opfs://31" }));
    g.landed = 0;
    // One write per turn of the page: each in a message of its own.
    void (async () => {
      for (let i = 0; i < n; i++) {
        void io.write("", g.crashPath(i), g.newText(i)).then(() => g.landed++);
        await new Promise((r) => setTimeout(r, 0));
      }
    })();
  }, CRASH_FILES);
  await writer.waitForFunction(() => (globalThis as any).landed >= 5, undefined, { timeout: 60000, polling: 1 });
  await writer.close({ runBeforeUnload: false });
  const reader = await open(base);
  const after = await checkOldOrNew(reader);
  expect(after.bad).toEqual([]);
  expect(after.listed).toBe(CRASH_FILES);
  await reader.close();
});

test("reads in the storage worker while another tab keeps replacing the file: each read is one whole version, none fails", async () => {
  const page = await open(base);
  const other = await open(base);
  const size = 256 * 1024;
  const text = (v: number) => String(v % 10).repeat(size);
  await page.evaluate(async (first) => {
    const io = new (globalThis as any).syncE2E.OpfsVaultIO(() => ({ id: 41, localPath: "opfs://41" }));
    await io.write("", "race.md", first);
  }, text(0));
  // The other tab replaces the file over and over, through its own worker.
  const writing = other.evaluate(
    async ([size, rounds]) => {
      const io = new (globalThis as any).syncE2E.OpfsVaultIO(() => ({ id: 41, localPath: "opfs://41" }));
      for (let v = 1; v <= rounds; v++) await io.write("", "race.md", String(v % 10).repeat(size));
    },
    [size, 150] as const,
  );
  const seen = await page.evaluate(async () => {
    const io = new (globalThis as any).syncE2E.OpfsVaultIO(() => ({ id: 41, localPath: "opfs://41" }));
    const out: { torn: number; failed: string[]; reads: number } = { torn: 0, failed: [], reads: 0 };
    const deadline = Date.now() + 60_000;
    while (Date.now() < deadline) {
      try {
        const t: string = await io.read("", "race.md");
        out.reads++;
        if (t.length !== 256 * 1024 || t !== t[0].repeat(t.length)) out.torn++;
      } catch (e) {
        out.failed.push((e as Error).name + ": " + (e as Error).message);
        if (out.failed.length > 5) break;
      }
      if (out.reads >= 400) break;
    }
    return out;
  });
  await writing;
  expect(seen.failed).toEqual([]);
  expect(seen.torn).toBe(0);
  expect(seen.reads).toBeGreaterThan(0);
  await other.close();
  await page.close();
});
