// Runs in the benchmark page: the same work through the current layer and
// through the baseline, in alternating order, over fresh vault directories.
import { OpfsVaultIO, opfsStorage } from "../../src/sync/opfs";
import { BaselineOpfsVaultIO } from "./opfs-baseline";
import type { VaultIO } from "../../src/sync/vault-io";

type Figures = Record<string, number>;

async function inParallel<T>(items: T[], n: number, fn: (t: T) => Promise<unknown>): Promise<void> {
  let next = 0;
  await Promise.all(Array.from({ length: n }, async () => {
    while (next < items.length) await fn(items[next++]);
  }));
}

async function runOne(io: VaultIO, paths: string[], text: (i: number) => string): Promise<Figures> {
  const f: Figures = {};
  let t = performance.now();
  for (let i = 0; i < paths.length; i++) await io.write("", paths[i], text(i));
  f["write, one at a time"] = performance.now() - t;
  t = performance.now();
  for (const p of paths) await io.read("", p);
  f["read, one at a time"] = performance.now() - t;
  t = performance.now();
  await inParallel(paths, 8, (p) => io.read("", p));
  f["read, 8 in flight"] = performance.now() - t;
  // As a push reads ahead of its uploads.
  t = performance.now();
  await inParallel(paths, 24, (p) => io.read("", p));
  f["read, 24 in flight"] = performance.now() - t;
  t = performance.now();
  await inParallel(paths.map((p, i) => [p, i] as const), 8, ([p, i]) => io.write("", p, text(i) + "\n"));
  f["rewrite, 8 in flight"] = performance.now() - t;
  for (const width of [16, 48]) {
    t = performance.now();
    await inParallel(paths.map((p, i) => [p, i] as const), width, ([p, i]) => io.write("", p, text(i) + "\n".repeat(width)));
    f[`rewrite, ${width} in flight`] = performance.now() - t;
  }
  t = performance.now();
  const n = (await io.list("")).length;
  f["list"] = performance.now() - t;
  t = performance.now();
  const m = (await io.listMeta("")).length;
  f["listMeta"] = performance.now() - t;
  t = performance.now();
  for (const p of paths) await io.exists("", p);
  f["exists, one at a time"] = performance.now() - t;
  if (n !== paths.length || m !== paths.length) throw new Error(`listed ${n}/${m} of ${paths.length}`);
  return f;
}

async function runBench(count: number, rounds: number): Promise<{ baseline: Figures[]; current: Figures[] }> {
  const paths = Array.from({ length: count }, (_, i) => `folder-${i % 20}/sub-${i % 3}/note-${i}.md`);
  const text = (i: number) => `# note ${i}\n\n` + "一段正文 some text ".repeat(20);
  const out = { baseline: [] as Figures[], current: [] as Figures[] };
  for (let r = 0; r < rounds; r++) {
    const order: ("baseline" | "current")[] = r % 2 ? ["current", "baseline"] : ["baseline", "current"];
    for (const which of order) {
      const ref = { id: 900 + r * 2 + (which === "current" ? 1 : 0) };
      const dir = "vault-" + ref.id;
      await opfsStorage.removeDir(dir);
      const io = which === "current" ? new OpfsVaultIO(() => ref) : new BaselineOpfsVaultIO(() => ref);
      out[which].push(await runOne(io, paths, text));
      await opfsStorage.removeDir(dir);
    }
  }
  return out;
}

(globalThis as Record<string, unknown>).runBench = runBench;
