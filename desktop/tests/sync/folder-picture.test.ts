// A folder vault listed from what the page's folder watch tells: after one
// tree listing, listings stamp only what changed; a change the watch
// reports, and the app's own writes, are listed at once; a change it missed
// is found once it reports an overflow (every folder), a folder moved as a
// whole, or a report without paths; without a running watch every listing
// walks the tree.
import { afterEach, expect, test } from "vitest";
import { DesktopVaultIO, folderWatchReported, folderWatchStarted, folderWatchStopped, vaultPathOf } from "../../src/sync/desktop-io";
import type { LarkoShell, ShellTreeEntry } from "../../src/sync/shell";

const ROOT = "/home/u/notes";

let watching = 0;
afterEach(() => {
  for (; watching > 0; watching--) folderWatchStopped(ROOT);
});

/** A shell over in-memory files, with the folder watched (unless not) and its reports sent by the test. */
function shellWithWatch(opts: { watchFails?: boolean } = {}) {
  if (!opts.watchFails) {
    folderWatchStarted(ROOT + "/");
    watching++;
  }
  const files = new Map<string, { bytes: Uint8Array; mtime: number }>();
  let clock = 1_700_000_000_000;
  const counts = { tree: 0, stat: 0 };
  const rel = (abs: string) => abs.slice(ROOT.length + 1);
  const put = (abs: string, bytes: Uint8Array) => {
    files.set(rel(abs), { bytes, mtime: ++clock });
    const f = files.get(rel(abs))!;
    return { size: f.bytes.length, mtime: f.mtime };
  };
  const shell: LarkoShell = {
    os: "linux",
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}, plugin?: string): Promise<T> {
      const key = `${plugin ?? ""}:${cmd}`;
      if (key === "fs:stat") {
        counts.stat++;
        const f = files.get(rel(args.path as string));
        if (!f) throw "stat failed: No such file or directory (os error 2)";
        return { isFile: true, isDirectory: false, isSymlink: false, size: f.bytes.length, mtime: f.mtime } as T;
      }
      if (key === "fs:remove") {
        if (!files.delete(rel(args.path as string))) throw "remove failed: No such file or directory (os error 2)";
        return null as T;
      }
      if (key === "fs:mkdir") return null as T;
      if (key === "fs:rename") {
        const f = files.get(rel(args.path as string))!;
        files.delete(rel(args.path as string));
        files.set(rel(args.newPath as string), { ...f, mtime: ++clock });
        return null as T;
      }
      throw `Command ${cmd} not found`;
    },
    async listen() {
      return () => undefined;
    },
    files: {
      async read(path) {
        return files.get(rel(path))!.bytes;
      },
      async write(path, data) {
        return put(path, data.slice());
      },
      async tree(): Promise<ShellTreeEntry[]> {
        counts.tree++;
        return [...files].map(([path, f]) => ({ path, size: f.bytes.length, mtime: f.mtime }));
      },
    },
  };
  /** Another program's write, which the watcher may or may not report. */
  const outside = (path: string, text: string) => put(ROOT + "/" + path, new TextEncoder().encode(text));
  const tell = (...paths: string[]) => folderWatchReported(ROOT, { paths: paths.map((p) => (p === "" ? ROOT : ROOT + "/" + p)) });
  const tellRaw = (payload: unknown) => folderWatchReported(ROOT, payload);
  const io = new DesktopVaultIO(() => shell, "/", false);
  const listing = async () => (await io.listMeta(ROOT)).map((m) => `${m.path} ${m.size} ${m.mtime}`).sort();
  const truth = () => [...files].map(([p, f]) => `${p} ${f.bytes.length} ${f.mtime}`).sort();
  return { io, files, counts, outside, tell, tellRaw, listing, truth };
}

test("after one tree listing, the app's writes and the changes the watcher reports are listed without another", async () => {
  const s = shellWithWatch();
  for (let i = 0; i < 10; i++) s.outside(`d/n${i}.md`, `# n${i}`);
  expect(await s.listing()).toEqual(s.truth());
  expect(s.counts.tree).toBe(1);

  // The app's own writes and removal: listed at once, before any report.
  await s.io.write(ROOT, "new.md", "made here");
  await s.io.writeStamped(ROOT, "d/n1.md", "changed here");
  await s.io.remove(ROOT, "d/n2.md");
  await s.io.rename(ROOT, "d/n3.md", "moved.md");
  expect(await s.listing()).toEqual(s.truth());

  // Another program's edit, new file and removal, as the watcher reports them.
  s.outside("d/n4.md", "edited by another program");
  s.outside("other.md", "added by another program");
  s.files.delete("d/n5.md");
  s.tell("d/n4.md", "other.md", "d/n5.md", ".git/index");
  expect(await s.listing()).toEqual(s.truth());
  expect(await s.io.list(ROOT)).toHaveLength(s.files.size);
  expect(s.counts.tree).toBe(1);
  // A listing with nothing touched stamps nothing.
  const stats = s.counts.stat;
  expect(await s.listing()).toEqual(s.truth());
  expect(s.counts.stat).toBe(stats);
});

test("a few touched paths are stamped one by one; past 64 one walk of the tree lists them all", async () => {
  const s = shellWithWatch();
  for (let i = 0; i < 300; i++) s.outside(`d/n${i}.md`, `# n${i}`);
  await s.listing();
  expect(s.counts).toEqual({ tree: 1, stat: 0 });
  const touch = (from: number, n: number) => {
    const paths = Array.from({ length: n }, (_, k) => `d/n${from + k}.md`);
    for (const p of paths) s.outside(p, "edited " + p);
    s.tell(...paths);
  };
  touch(0, 64);
  expect(await s.listing()).toEqual(s.truth());
  expect(s.counts).toEqual({ tree: 1, stat: 64 });
  // 65 of 300: far below half the vault, yet a walk.
  touch(100, 65);
  expect(await s.listing()).toEqual(s.truth());
  expect(s.counts).toEqual({ tree: 2, stat: 64 });
});

test.each([
  ["an overflow (every watched folder reported)", [""]],
  ["a folder moved or removed as a whole", ["d"]],
  ["a report the page cannot read", null],
] as const)("a change the watcher missed is listed after %s", async (_name, reported) => {
  const s = shellWithWatch();
  for (let i = 0; i < 6; i++) s.outside(`d/n${i}.md`, `# n${i}`);
  await s.listing();
  // Missed: nothing reported, so the picture still has the old stamp.
  s.outside("d/n0.md", "changed unseen");
  expect(await s.listing()).not.toEqual(s.truth());
  if (reported) s.tell(...reported);
  else s.tellRaw({ error: "lost track" });
  expect(await s.listing()).toEqual(s.truth());
  expect(s.counts.tree).toBe(2);
});

test("where no watch runs, every listing walks the tree", async () => {
  const s = shellWithWatch({ watchFails: true });
  s.outside("a.md", "a");
  expect(await s.listing()).toEqual(s.truth());
  s.outside("b.md", "b");
  expect(await s.listing()).toEqual(s.truth());
  expect(s.counts.tree).toBe(2);
});

test("once the watch ends, listings walk the tree again and see what changed meanwhile", async () => {
  const s = shellWithWatch();
  s.outside("a.md", "a");
  await s.listing();
  folderWatchStopped(ROOT);
  watching--;
  s.outside("b.md", "unreported");
  expect(await s.listing()).toEqual(s.truth());
  expect(s.counts.tree).toBe(2);
});

test.each([
  ["/home/u/notes", "/home/u/notes/a/b.md", "a/b.md"],
  ["/home/u/notes/", "/home/u/notes", ""],
  ["C:\\Notes", "C:\\Notes\\a\\b.md", "a/b.md"],
  ["/home/u/notes", "/home/u/notes2/x.md", null],
] as const)("vaultPathOf(%j, %j) is %j", (root, abs, want) => {
  expect(vaultPathOf(root, abs)).toBe(want);
});
