// What the browser benchmarks share: a condition wait, a folder's file list,
// a loopback server handing those files to a seeding page, and one serving a
// built web interface.
import { createServer, type Server } from "node:http";
import type { RunningServer } from "../../tests/support/server";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";

/** Waits until `fn` gives a value, checking every `every` ms, at most `ms`. */
export async function until<T>(what: string, fn: () => Promise<T | null | undefined | false>, ms: number, every = 50): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

/**
 * Writes the standard vault into `dir`, or with `folders` only that many of its
 * folders of 50 notes (and a binary each), made the same way: a smoke run then
 * skips writing 10,000 notes it never reads. The small generator is copied
 * next to the bundle by the run scripts.
 */
export function generateVault(dir: string, folders?: number): void {
  const gen = process.env.PELNIK_GEN_VAULT ?? "/work/shared/bench/gen_vault.py";
  const small = join(dirname(fileURLToPath(import.meta.url)), "gen-small-vault.py");
  if (folders !== undefined && existsSync(small)) {
    execFileSync("python3", [small, gen, dir, String(folders), "50"], { stdio: "ignore" });
  } else {
    execFileSync("python3", [gen, dir], { stdio: "ignore" });
  }
}

/** Every file below `dir`, as sorted "/"-separated paths relative to it. */
export function walk(dir: string): string[] {
  const out: string[] = [];
  const rec = (d: string) => {
    for (const n of readdirSync(d).sort()) {
      const p = join(d, n);
      if (statSync(p).isDirectory()) rec(p);
      else out.push(relative(dir, p).split("\\").join("/"));
    }
  };
  rec(dir);
  return out;
}

/** The listed files over HTTP for the seeding page (loopback, this run only); "/" answers the list. */
export function fileServer(dir: string, paths: string[]): Promise<{ url: string; close: () => void }> {
  const known = new Set(paths);
  const srv: Server = createServer((req, res) => {
    const p = decodeURIComponent((req.url ?? "/").slice(1));
    res.setHeader("Access-Control-Allow-Origin", "*");
    if (p === "") {
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify(paths));
      return;
    }
    if (!known.has(p)) {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.end(readFileSync(join(dir, p)));
  });
  return new Promise((resolve) => srv.listen(0, "127.0.0.1", () => resolve({ url: `http://127.0.0.1:${(srv.address() as { port: number }).port}/`, close: () => srv.close() })));
}

/**
 * A built web interface (`dist`) served at /app/ on loopback instead of the
 * server's embedded one; unknown paths answer index.html.
 */
export function distServer(dist: string): Promise<RunningServer> {
  const types: Record<string, string> = { ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css", ".html": "text/html", ".png": "image/png", ".svg": "image/svg+xml", ".json": "application/json" };
  const srv: Server = createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname).replace(/^\/app\/?/, "");
    if (p.includes("..")) p = "";
    let file = join(dist, p);
    try {
      if (!p || !statSync(file).isFile()) file = join(dist, "index.html");
    } catch {
      file = join(dist, "index.html");
    }
    res.setHeader("Content-Type", types[file.slice(file.lastIndexOf("."))] ?? "application/octet-stream");
    // Cached as the server caches them: hashed assets for good (so a reload
    // reuses their compiled code), the page itself checked every time.
    res.setHeader("Cache-Control", p.startsWith("assets/") && file !== join(dist, "index.html") ? "public, max-age=31536000, immutable" : "no-cache");
    res.end(readFileSync(file));
  });
  return new Promise((resolve) =>
    srv.listen(0, "127.0.0.1", () =>
      resolve({ url: `http://127.0.0.1:${(srv.address() as { port: number }).port}`, stop: () => new Promise<void>((r) => srv.close(() => r())) } as unknown as RunningServer),
    ),
  );
}

/** Copies the served files into a folder of the page's private storage. */
export async function seedStorage(page: Page, src: string, folder: string, only: string[] | null) {
  await page.evaluate(
    async ([src, folder, only]) => {
      const list = only ?? ((await (await fetch(src)).json()) as string[]);
      const root = await navigator.storage.getDirectory();
      const top = await root.getDirectoryHandle(folder, { create: true });
      const dirs = new Map<string, FileSystemDirectoryHandle>();
      let next = 0;
      const worker = async () => {
        while (next < list.length) {
          const path = list[next++];
          const parts = path.split("/");
          const key = parts.slice(0, -1).join("/");
          let d = dirs.get(key);
          if (!d) {
            d = top;
            for (const p of parts.slice(0, -1)) d = await d.getDirectoryHandle(p, { create: true });
            dirs.set(key, d);
          }
          const bytes = await (await fetch(src + encodeURIComponent(path))).arrayBuffer();
          const w = await (await d.getFileHandle(parts[parts.length - 1], { create: true })).createWritable();
          await w.write(bytes);
          await w.close();
        }
      };
      await Promise.all(Array.from({ length: 16 }, worker));
    },
    [src, folder, only] as const,
  );
}
