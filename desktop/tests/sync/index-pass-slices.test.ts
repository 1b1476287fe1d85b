// A pass of the content index over a large listing goes over the stamps in
// slices, giving the page a turn between them, and ends with the entries a
// pass in one go gives: a table of edits, each checked against an index
// built anew from the vault. Turns are counted, never clocks.
import { describe, expect, test } from "vitest";
import { AWAITING_STAMP, ContentIndex } from "../../src/sync/content-index";
import { MemoryVaultIO } from "../../src/sync/memory-io";

const ROOT = "opfs://v";
const N = 2000;

function vault() {
  const io = new MemoryVaultIO();
  for (let i = 0; i < N; i++) io.seed(ROOT, `d${i % 9}/n${i}.md`, `# n${i}\ntext ${i}`);
  io.seed(ROOT, "pic.bin", "\u0001");
  return io;
}

/** The index's notes, by path, as texts. */
const texts = (ci: ContentIndex) => new Map(ci.docs.map((d) => [d.path, d.content]));

async function fresh(io: MemoryVaultIO) {
  const ci = new ContentIndex(60_000);
  await ci.update(io, ROOT, await io.listMeta(ROOT));
  const t = texts(ci);
  await ci.close();
  return t;
}

describe("a pass over a large listing", () => {
  test("gives the page turns while it goes over the stamps", async () => {
    const io = vault();
    let turns = 0;
    const ci = new ContentIndex(60_000, undefined, async () => void turns++, 0);
    await ci.update(io, ROOT, await io.listMeta(ROOT));
    expect(turns).toBeGreaterThanOrEqual(Math.floor(N / 256) - 1);
    expect(ci.docs).toHaveLength(N);
    await ci.close();
  });

  const edits: { name: string; edit: (io: MemoryVaultIO, ci: ContentIndex) => Promise<void> | void }[] = [
    { name: "nothing changed", edit: () => undefined },
    { name: "a note changed elsewhere", edit: (io) => io.write(ROOT, "d3/n30.md", "changed") },
    { name: "notes deleted elsewhere", edit: async (io) => { for (const i of [0, 999, 1998]) await io.remove(ROOT, `d${i % 9}/n${i}.md`); } },
    { name: "notes added elsewhere", edit: async (io) => { for (let i = 0; i < 300; i++) await io.write(ROOT, `new/${i}.md`, `new ${i}`); } },
    {
      name: "a note the interface wrote, listed with its stamp",
      edit: async (io, ci) => {
        await io.write(ROOT, "d1/n10.md", "saved here");
        ci.written([{ path: "d1/n10.md", size: new TextEncoder().encode("saved here").length, text: "saved here" }]);
      },
    },
  ];
  test.each(edits)("$name: the sliced pass ends with the entries of an index built anew", async ({ edit }) => {
    const io = vault();
    const ci = new ContentIndex(60_000, undefined, () => new Promise((r) => setTimeout(r, 0)), 0);
    await ci.update(io, ROOT, await io.listMeta(ROOT));
    await edit(io, ci);
    await ci.update(io, ROOT, await io.listMeta(ROOT));
    expect(texts(ci)).toEqual(await fresh(io));
    for (const d of ci.docs) expect(ci.entryOf(d.path)!.mtime, d.path).not.toBe(AWAITING_STAMP);
    await ci.close();
  });

  test("a newer pass that comes during the slices wins, and nothing is lost", async () => {
    const io = vault();
    const ci = new ContentIndex(60_000, undefined, () => new Promise((r) => setTimeout(r, 0)), 0);
    await ci.update(io, ROOT, await io.listMeta(ROOT));
    await io.write(ROOT, "d2/n2.md", "first");
    const older = ci.update(io, ROOT, await io.listMeta(ROOT));
    await io.write(ROOT, "d2/n2.md", "second text");
    await io.remove(ROOT, "d4/n4.md");
    await Promise.all([older, ci.update(io, ROOT, await io.listMeta(ROOT))]);
    expect(texts(ci)).toEqual(await fresh(io));
    expect(ci.entryOf("d2/n2.md")?.content).toBe("second text");
    await ci.close();
  });
});
