// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { AttachmentService, CACHE_ENTRIES, openWithSystem } from "../../src/attachments/service";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import type { LarkoShell } from "../../src/sync/shell";

const ROOT = "opfs://vault-1";
let urls = 0;
const revoked: string[] = [];

beforeEach(() => {
  urls = 0;
  revoked.length = 0;
  URL.createObjectURL = vi.fn(() => `blob:test/${++urls}`);
  URL.revokeObjectURL = vi.fn((u: string) => void revoked.push(u));
});
afterEach(() => {
  document.body.innerHTML = "";
});

function make(io = new MemoryVaultIO(), mode = "subfolder") {
  const calls = { refresh: 0, sync: 0 };
  const svc = new AttachmentService({
    io,
    root: ROOT,
    attachMode: () => mode,
    refreshFiles: async () => void calls.refresh++,
    sync: async () => void calls.sync++,
    toast: () => undefined,
    now: () => new Date(Date.UTC(2026, 11, 13)),
    pickImages: async () => [{ name: "pick.png", bytes: async () => new Uint8Array([9]) }],
  });
  return { io, svc, calls };
}

describe("storing images", () => {
  test("a pasted file twice: two free names, bytes kept, list refreshed and synced", async () => {
    const { io, svc, calls } = make();
    const file = new File([new Uint8Array([1, 2, 3])], "shot.png", { type: "image/png" });
    expect(await svc.saveImageFile(file, "a/n.md")).toBe("a/Attachments/20261213-shot.png");
    expect(await svc.saveImageFile(file, "a/n.md")).toBe("a/Attachments/20261213-shot-1.png");
    expect(Array.from(await io.readBinary(ROOT, "a/Attachments/20261213-shot-1.png"))).toEqual([1, 2, 3]);
    expect(calls).toEqual({ refresh: 2, sync: 2 });
  });

  test("insert stores the first picked file; nothing picked is null", async () => {
    const { svc } = make();
    expect(await svc.insertImage("n.md")).toBe("Attachments/20261213-pick.png");
    const none = new AttachmentService({ ...make().svc["deps"], pickImages: async () => null });
    expect(await none.insertImage("n.md")).toBeNull();
  });

  test("without a vault nothing is stored", async () => {
    const io = new MemoryVaultIO();
    const svc = new AttachmentService({ io, root: null, attachMode: () => "vault", refreshFiles: async () => {}, sync: async () => {}, toast: () => {} });
    expect(await svc.saveImageFile(new File(["x"], "a.png"), "n.md")).toBeNull();
    expect(io.storedPaths("")).toEqual([]);
  });
});

describe("image addresses", () => {
  test("one address per path, released on dispose; read failures reach the caller", async () => {
    const { io, svc } = make();
    io.seed(ROOT, "p.png", new Uint8Array([1]));
    const [a, b] = await Promise.all([svc.resolveImage("p.png"), svc.resolveImage("p.png")]);
    expect(a).toBe("blob:test/1");
    expect(b).toBe(a);
    await expect(svc.resolveImage("missing.png")).rejects.toThrow();
    svc.dispose();
    expect(revoked).toEqual(["blob:test/1"]);
    expect(await svc.resolveImage("p.png")).toBeNull();
  });

  test("past its bound the cache releases the oldest addresses, never one the page shows", async () => {
    const { io, svc } = make();
    for (let i = 0; i <= CACHE_ENTRIES + 1; i++) io.seed(ROOT, `i${i}.png`, new Uint8Array([i & 255]));
    const first = await svc.resolveImage("i0.png");
    const img = document.createElement("img");
    img.src = first!;
    document.body.appendChild(img);
    for (let i = 1; i <= CACHE_ENTRIES + 1; i++) await svc.resolveImage(`i${i}.png`);
    expect(svc.cacheStats.entries).toBe(CACHE_ENTRIES);
    expect(revoked).not.toContain(first);
    expect(revoked).toEqual(["blob:test/2", "blob:test/3"]);
    // The shown one is still served from the cache.
    expect(await svc.resolveImage("i0.png")).toBe(first);
  });
});

describe("open with the system", () => {
  function shell(answers: Record<string, boolean>) {
    const calls: string[] = [];
    const s: LarkoShell = {
      os: "linux",
      listen: async () => () => undefined,
      invoke: async (cmd: string, args?: Record<string, unknown>) => {
        calls.push(cmd + " " + String(args?.path ?? args?.url));
        if (!answers[cmd]) throw `${cmd} failed`;
        return null as never;
      },
    };
    return { s, calls };
  }

  test.each([
    ["/v/a.pdf", { open_path: true }, "opened"],
    ["/v/a.canvas", { open_url: true }, "obsidian"],
    ["/v/a.BASE", { reveal_item_in_dir: true }, "revealed"],
    ["/v/a.xyz", { open_url: true, reveal_item_in_dir: true }, "revealed"],
  ])("%s → %s", async (path, answers, want) => {
    const { s } = shell(answers);
    expect(await openWithSystem(path, s)).toBe(want);
  });

  test("the Obsidian address carries the path encoded; total failure raises the first error", async () => {
    const { s, calls } = shell({});
    await expect(openWithSystem("/v/我 的.canvas", s)).rejects.toThrow("open_path failed");
    expect(calls).toEqual([
      "open_path /v/我 的.canvas",
      "open_url obsidian://open?path=%2Fv%2F%E6%88%91%20%E7%9A%84.canvas",
      "reveal_item_in_dir /v/我 的.canvas",
    ]);
    await expect(openWithSystem("/v/x", null)).rejects.toThrow("浏览器里");
  });
});
