// The back-end wrapper that posts a tab's changes of private storage: every
// kind of write, removal and move reaches the other tabs, in order, one
// message per vault and turn; reads post nothing and failures post nothing.
import { describe, expect, it, vi } from "vitest";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import type { VaultIO } from "../../src/sync/vault-io";

async function freshModules() {
  vi.resetModules();
  const channel = await import("../../src/sync/tab-channel");
  const tabIo = await import("../../src/sync/tab-io");
  return { channel, tabIo };
}

/** What the other tab hears, collected until `settle` resolves. */
async function heardWhile(work: (io: VaultIO, tabIo: Awaited<ReturnType<typeof freshModules>>["tabIo"]) => Promise<void>, inner: VaultIO = new MemoryVaultIO()) {
  const sender = await freshModules();
  const listener = await freshModules();
  const heard: unknown[] = [];
  const stop = listener.channel.onTabMessage((m) => heard.push({ ...m, sender: undefined }));
  const io = new sender.tabIo.TabPostingIO(inner);
  await work(io, sender.tabIo);
  // BroadcastChannel delivers in its own time: wait for the last batch.
  const until = Date.now() + 10_000;
  let seen = -1;
  while (Date.now() < until) {
    await new Promise((r) => setTimeout(r, 50));
    if (heard.length === seen) break;
    seen = heard.length;
  }
  stop();
  return heard;
}

describe("posting a tab's changes of private storage", () => {
  it("posts each write, removal and move of one turn in one message, in order, with the vault's root", async () => {
    const heard = await heardWhile(async (io) => {
      await io.write("opfs://local", "a.md", "x");
      await io.writeBinary("opfs://local", "img.png", new Uint8Array([1]));
      await io.rename!("opfs://local", "a.md", "b.md");
      await io.remove("opfs://local", "img.png");
      await io.read("opfs://local", "b.md");
      await io.list("opfs://local");
    });
    expect(heard).toEqual([
      {
        type: "vault-files",
        root: "opfs://local",
        sender: undefined,
        changes: [
          { op: "write", path: "a.md" },
          { op: "write", path: "img.png" },
          { op: "rename", path: "a.md", to: "b.md" },
          { op: "remove", path: "img.png" },
        ],
      },
    ]);
  });

  it("tells nothing itself over a back-end that tells the tabs on its own, so no change is heard twice (a move would arrive as a removal first)", async () => {
    class Telling extends MemoryVaultIO {
      readonly tellsTabs = true;
      moved: string[] = [];
      async rename(root: string, from: string, to: string) {
        this.moved.push(`${from}>${to}`);
        await this.writeBinary(root, to, await this.readBinary(root, from));
        await this.remove(root, from);
      }
    }
    const inner = new Telling();
    const heard = await heardWhile(async (io) => {
      await io.write("opfs://local", "a.md", "x");
      await io.rename!("opfs://local", "a.md", "b.md");
      await io.remove("opfs://local", "b.md");
    }, inner);
    expect(heard).toEqual([]);
    expect(inner.moved).toEqual(["a.md>b.md"]);
  });

  it("keeps what the wrapped back-end offers and posts through its optional writers too", async () => {
    const written: string[] = [];
    const inner: VaultIO = Object.assign(new MemoryVaultIO(), {
      applyWindow: 8,
      stampsOpenEachFile: true,
      writeStamped: async (_r: string, p: string) => {
        written.push(p);
        return { mtime: 1, size: 1 };
      },
      writeParts: async (_r: string, p: string, parts: AsyncIterable<string>) => {
        for await (const part of parts) written.push(p + ":" + part);
      },
    });
    const heard = await heardWhile(async (io) => {
      expect(io.applyWindow).toBe(8);
      expect(io.stampsOpenEachFile).toBe(true);
      expect(io.writeBinaryStamped).toBeUndefined();
      expect(await io.writeStamped!("opfs://7", "n.md", "t")).toEqual({ mtime: 1, size: 1 });
      await io.writeParts!(
        "opfs://7",
        ".larko/cache/content.json",
        (async function* () {
          yield "p1";
        })(),
      );
    }, inner);
    expect(written).toEqual(["n.md", ".larko/cache/content.json:p1"]);
    expect(heard).toMatchObject([{ root: "opfs://7", changes: [{ op: "write", path: "n.md" }, { op: "write", path: ".larko/cache/content.json" }] }]);
  });

  it.each([["readJson"], ["readJsonBatches"], ["readHashed"], ["writeParts"], ["writeStamped"], ["writeBinaryStamped"]] as const)(
    "offers the wrapped back-end's %s, reaching it, and leaves it out over one without",
    async (name) => {
      const tabIo = (await freshModules()).tabIo;
      const bare = new tabIo.TabPostingIO(new MemoryVaultIO());
      expect(bare[name]).toBeUndefined();
      const calls: unknown[][] = [];
      // One that tells the tabs itself: this test's writes reach no other test's listener.
      const inner = Object.assign(new MemoryVaultIO(), {
        tellsTabs: true,
        [name]: async (...args: unknown[]) => {
          calls.push(args);
          return name === "readHashed" ? { bytes: new Uint8Array([1]), hash: "h" } : null;
        },
      }) as VaultIO;
      const io = new tabIo.TabPostingIO(inner);
      expect(typeof io[name]).toBe("function");
      await (io[name] as (...a: unknown[]) => Promise<unknown>)("opfs://7", "p.bin", false);
      expect(calls).toEqual([["opfs://7", "p.bin", false]]);
    },
  );

  it("posts nothing for a change that failed, and a move never lands on a file that is there", async () => {
    const heard = await heardWhile(async (io) => {
      await io.write("opfs://local", "a.md", "a");
      await io.write("opfs://local", "b.md", "b");
      await new Promise((r) => setTimeout(r, 20));
      await expect(io.rename!("opfs://local", "a.md", "b.md")).rejects.toThrow("已存在");
      await expect(io.rename!("opfs://local", "gone.md", "c.md")).rejects.toThrow();
      expect(await io.read("opfs://local", "b.md")).toBe("b");
      expect(await io.exists("opfs://local", "a.md")).toBe(true);
    });
    // However the two writes fell into turns, only they were posted.
    expect((heard as { changes: unknown[] }[]).flatMap((m) => m.changes)).toEqual([
      { op: "write", path: "a.md" },
      { op: "write", path: "b.md" },
    ]);
  });

  it("wraps private storage only: a folder on disk or a phone's tree has other writers and no shared picture", async () => {
    const { tabIo } = await freshModules();
    const mem = new MemoryVaultIO();
    const cases: [string | undefined, boolean, boolean][] = [
      ["opfs://local", false, true],
      ["opfs://5", true, true],
      [undefined, false, true],
      ["/home/u/notes", true, false],
      ["/home/u/notes", false, true],
      ["content://tree/1", false, false],
    ];
    for (const [lp, shell, wrapped] of cases) {
      expect([lp, shell, tabIo.sharedWithTabs(mem, lp, shell) instanceof tabIo.TabPostingIO]).toEqual([lp, shell, wrapped]);
    }
  });
});
