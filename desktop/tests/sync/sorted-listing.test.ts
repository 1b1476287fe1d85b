// The file list's sorted listings after paths come and go (a download's files
// land as the app's own writes between listings): after any sequence of
// listings and writes they must equal a listing sorted whole, in both sort
// modes.
import { describe, expect, test } from "vitest";
import { FileList, type SortMode } from "../../src/sync/file-list";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { MemoryStorage } from "./support";

const ROOT = "opfs://v";

type Step = { add?: string[]; remove?: string[]; written?: string[] };

/** Names the collator sorts apart from code-point order, hidden and internal paths, a folder marker. */
const NAMES = ["b.md", "A.md", "a.md", "中文.md", "éclair.md", "eclair.md", "z/y.pdf", "img.png", "d/.keep", ".trash/x.md", ".larko/cache.json", "10.md", "9.md"];

const cases: { name: string; steps: Step[] }[] = [
  { name: "files land in batches", steps: [{ add: NAMES.slice(0, 7) }, { add: NAMES.slice(7, 10) }, { add: NAMES.slice(10) }] },
  { name: "files come and go in one listing", steps: [{ add: NAMES }, { remove: ["a.md", "z/y.pdf", "d/.keep"], add: ["c/new.md", "c/new.pdf", "0.md"] }] },
  { name: "the app's own writes between listings", steps: [{ add: NAMES.slice(0, 6) }, { written: ["w/one.md", "A.md", "w/two.pdf"] }, { add: ["x.md"], remove: ["b.md"] }] },
  { name: "everything removed, then back", steps: [{ add: NAMES }, { remove: NAMES }, { add: NAMES.slice().reverse() }] },
];

/** The listings a file list made afresh over what `io` holds. */
async function fresh(io: MemoryVaultIO, mode: SortMode) {
  const fl = new FileList(io, ROOT, new MemoryStorage(), undefined, 0, async () => undefined, async () => undefined);
  if (fl.sortMode !== mode) fl.setSortMode(mode);
  await fl.refresh();
  return { all: [...fl.allFiles], files: [...fl.files], pdfs: [...fl.pdfs] };
}

describe.each<SortMode>(["name", "mtime"])("sorted by %s", (mode) => {
  test.each(cases)("$name: each listing equals one sorted whole", async ({ steps }) => {
    const io = new MemoryVaultIO();
    io.seed(ROOT, "first.md", "x", 1);
    const fl = new FileList(io, ROOT, new MemoryStorage(), undefined, 0, async () => undefined, async () => undefined);
    if (fl.sortMode !== mode) fl.setSortMode(mode);
    await fl.refresh();
    let t = 10;
    for (const step of steps) {
      // Read between steps, as the views do: a listing made from the last one.
      void fl.allFiles;
      void fl.files;
      for (const p of step.remove ?? []) await io.remove(ROOT, p).catch(() => undefined);
      for (const p of step.add ?? []) io.seed(ROOT, p, "text " + p, t++);
      if (step.add || step.remove) await fl.refresh();
      if (step.written) {
        const stamps = step.written.map((p) => ({ path: p, size: 8 + p.length, mtime: t++ }));
        for (const s of stamps) io.seed(ROOT, s.path, "written " + s.path, s.mtime);
        fl.notesWritten(stamps);
      }
      const whole = await fresh(io, mode);
      expect({ all: [...fl.allFiles], files: [...fl.files], pdfs: [...fl.pdfs] }).toEqual(whole);
    }
  });
});
