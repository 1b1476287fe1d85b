// Over a listing the storage keeps in memory, a scan that finds the listing,
// the record and the scan memo as the last scan left them, when that scan
// found nothing to send, takes that outcome without looking at each file.
// Every change must still be caught by the next run: this tab's writes,
// another tab's, a file removed, a change pulled from another device.
import { beforeEach, expect, test } from "vitest";
import { ApiClient } from "../../src/sync/api";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import type { VaultState } from "../../src/sync/state";
import { SyncEngine } from "../../src/sync/sync-engine";
import { VaultPicture, changeKnown, type Stamp } from "../../src/sync/vault-picture";
import { ModelServer } from "./model-server";

const ROOT = "mem://here";

/** A folder whose listing is kept in a picture, as the browser's private storage keeps it. */
class PicturedIO extends MemoryVaultIO {
  readonly pic = new VaultPicture();
  stampsAsked = 0;
  override async listMeta(root: string) {
    const known = await this.pic.listing((paths) => this.stat(root, paths));
    if (known) return known;
    const token = this.pic.walkStarted();
    const out = await super.listMeta(root);
    this.pic.walkEnded(token, out);
    return out;
  }
  override async listStamps(root: string): Promise<ReadonlyMap<string, Stamp>> {
    this.stampsAsked++;
    const known = await this.pic.stampMap((paths) => this.stat(root, paths));
    if (known) return known;
    await this.listMeta(root);
    return (await this.pic.stampMap((paths) => this.stat(root, paths)))!;
  }
  private async stat(root: string, paths: string[]): Promise<(Stamp | null)[]> {
    const metas = new Map((await super.listMeta(root)).map((m) => [m.path, m]));
    return paths.map((p) => metas.get(p) ?? null);
  }
  override write(root: string, path: string, text: string) {
    return changeKnown(this.pic, path, () => super.write(root, path, text));
  }
  override writeBinary(root: string, path: string, bytes: Uint8Array) {
    return changeKnown(this.pic, path, () => super.writeBinary(root, path, bytes));
  }
  override remove(root: string, path: string) {
    return changeKnown(this.pic, path, () => super.remove(root, path));
  }
}

let model: ModelServer;
let tokens: { access: string; refresh: string };

beforeEach(async () => {
  model = new ModelServer();
  tokens = await model.signedIn();
});

const client = (device: string) => new ApiClient(model.url, tokens, () => undefined, device, { fetch: model.fetch });

/** A synced vault whose files are old enough for the memo, and a run that counts the reads it made. */
async function quietDevice() {
  const vaultId = (await client("here").createVault("v")).id;
  const io = new PicturedIO();
  const old = Date.now() - 60_000;
  for (let i = 0; i < 20; i++) io.seed(ROOT, `n/${i}.md`, `note ${i}`, old + i);
  io.seed(ROOT, "pic.png", new Uint8Array([1, 2, 3]), old);
  const vault: VaultState = { id: vaultId, name: "v", cursor: 0, versions: {}, bases: {}, localPath: ROOT };
  const engine = new SyncEngine();
  let reads = 0;
  io.failHook = (op) => void ((op === "read" || op === "readBinary") && reads++);
  const run = async () => {
    reads = 0;
    const r = await engine.runSync({ client: client("here"), vault, io, deviceId: "here", root: ROOT, mode: "full" });
    expect(r.errors).toEqual([]);
    return { ...r, reads };
  };
  await run();
  // The pushed files are remembered by the next scan, which then stands.
  await run();
  return { vaultId, io, vault, run };
}

test("an idle run over an unchanged listing reads nothing and sends nothing, again and again", async () => {
  const d = await quietDevice();
  for (let i = 0; i < 3; i++) {
    const r = await d.run();
    expect(r).toMatchObject({ pushed: 0, pulled: 0, reads: 0, recordUnchanged: true });
  }
});

test.each<{ name: string; change: (d: Awaited<ReturnType<typeof quietDevice>>) => Promise<void>; pushed: number; pulled: number; check: (d: Awaited<ReturnType<typeof quietDevice>>) => Promise<void> }>([
  {
    name: "a save in this tab",
    change: (d) => d.io.write(ROOT, "n/3.md", "note 3, edited"),
    pushed: 1,
    pulled: 0,
    check: async (d) => expect(d.vault.bases["n/3.md"]).toBe("note 3, edited"),
  },
  {
    name: "another tab's write, told by its message",
    change: async (d) => {
      d.io.seed(ROOT, "n/4.md", "note 4 from the other tab");
      d.io.pic.touch("n/4.md");
    },
    pushed: 1,
    pulled: 0,
    check: async (d) => expect(d.vault.bases["n/4.md"]).toBe("note 4 from the other tab"),
  },
  {
    name: "another tab's removal, told by its message",
    change: async (d) => {
      d.io.roots.get(ROOT)!.delete("n/5.md");
      d.io.pic.touch("n/5.md");
    },
    pushed: 1,
    pulled: 0,
    check: async (d) => expect(d.vault.tombstones?.["n/5.md"]).toBe(d.vault.versions["n/5.md"]),
  },
  {
    name: "a new attachment written here",
    change: (d) => d.io.writeBinary(ROOT, "new.png", new Uint8Array([7, 7])),
    pushed: 1,
    pulled: 0,
    check: async (d) => expect(d.vault.assets?.["new.png"]).toBeDefined(),
  },
  {
    name: "a note changed on another device",
    change: async (d) => {
      const c = client("there");
      const hash = await c.putBlob(new TextEncoder().encode("from there"));
      const r = await c.push(d.vaultId, [{ client_change_id: crypto.randomUUID(), path: "n/6.md", op: "upsert", blob_hash: hash, base_version: d.vault.versions["n/6.md"] }]);
      expect(r.results[0].status).toBe("accepted");
    },
    pushed: 0,
    pulled: 1,
    check: async (d) => expect(await d.io.read(ROOT, "n/6.md")).toBe("from there"),
  },
])("after a quiet scan, $name is caught by the next run", async ({ change, pushed, pulled, check }) => {
  const d = await quietDevice();
  expect(await d.run()).toMatchObject({ pushed: 0, pulled: 0, reads: 0 });
  await change(d);
  expect(await d.run()).toMatchObject({ pushed, pulled });
  await check(d);
  // And the vault settles again: a run with nothing to send, then quiet ones.
  for (let i = 0; i < 3 && (await d.run()).pushed + (await d.run()).pulled > 0; i++);
  expect(await d.run()).toMatchObject({ pushed: 0, pulled: 0 });
});
