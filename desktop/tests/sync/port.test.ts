// The engine plugs into the root controller's sync port as it is.
import { expect, test } from "vitest";
import { ApiClient } from "../../src/sync/api";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { SyncEngine } from "../../src/sync/sync-engine";
import type { SyncPort } from "../../src/workspace/syncPort";

test("SyncEngine is a SyncPort: runs, the shared lock and history snapshots", async () => {
  const port: SyncPort = new SyncEngine(() => Date.UTC(2024, 0, 1));
  const io = new MemoryVaultIO();
  io.seed("r", "n.md", "old text");
  await port.withPathLock("r", "n.md", async () => {
    await port.snapshotBefore(io, "r", "n.md");
    await io.write("r", "n.md", "new text");
  });
  expect(io.storedPaths("r")).toEqual([".larko/history/n.md/2024-01-01T00-00-00-000.md", "n.md"]);
  const local = { id: -1, name: "我的笔记", cursor: 0, versions: {}, bases: {}, localPath: "r" };
  const report = await port.runSync({ client: new ApiClient("http://127.0.0.1:9", { access: "", refresh: "" }), vault: local, io, deviceId: "d", root: "r", mode: "full" });
  expect(report).toMatchObject({ unlinked: true, errors: ["「我的笔记」还是本地笔记库，正在接入云端…"] });
});
