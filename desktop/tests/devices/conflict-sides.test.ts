// "Keep mine" and "use the copy" on both devices of a real conflict: the
// copy is written by the device whose push met the conflict and reaches the
// other one through the server, where its blocks name the versions the other
// way round. Each device's "keep mine" must keep its own text, "use the
// copy" must put the copy's text into the note on either device, and the
// device whose text is in the copy can still keep the note as it stands.

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { ApiClient, type TokenPair } from "../../src/sync/api";
import { conflictsIn } from "../../src/devices/conflicts";
import { conflictSides, copyWrittenElsewhere, keepMine, keepNote, useCopy, type ResolveDeps } from "../../src/devices/resolve";
import { Device, TestServer, newAccount, serverFiles, type Account } from "../sync/devices";

let server: TestServer;
let account: Account;
let session: TokenPair;

beforeAll(async () => {
  server = new TestServer();
  await server.start();
  account = await newAccount(server);
  const s = await ApiClient.login(server.url, account.email, account.password, { fetch: server.fetch });
  session = { access: s.access_token, refresh: s.refresh_token };
}, 240_000);
afterAll(async () => {
  await server?.stop();
});

const BASE = "line one\nline two\nline three\n";
const PHONE = "line one\nphone two\nphone three\n";
const DESKTOP = "desktop one\ndesktop two\nline three\n";

/** Both devices hold the synced note; the phone edits offline, the desktop's save reaches the server, then the phone syncs. */
async function conflictWorld() {
  const admin = new ApiClient(server.url, session, () => undefined, "", { fetch: server.fetch });
  const vault = await admin.createVault("conflict");
  const phone = new Device("phone", server, account);
  const desktop = new Device("desktop", server, account);
  await phone.signIn(vault.id, session);
  await desktop.signIn(vault.id, session);
  await desktop.write("n.md", BASE);
  await desktop.sync();
  await phone.sync();
  expect(await phone.read("n.md")).toBe(BASE);
  await phone.write("n.md", PHONE);
  await desktop.write("n.md", DESKTOP);
  await desktop.sync();
  const r = await phone.sync();
  expect(r.conflicts).toHaveLength(1);
  await phone.sync(); // sends the copy
  await desktop.sync();
  // As the issue found it: the phone's text is the head everywhere, the
  // desktop's text lives in the copy.
  expect(await desktop.read("n.md")).toBe(PHONE);
  return { admin, vaultId: vault.id, phone, desktop, copy: r.conflicts[0] };
}

function deps(d: Device, withRecord = true): ResolveDeps {
  const vault = withRecord ? d.vault : { ...d.vault, copyWriters: undefined };
  return {
    io: d.io,
    root: d.root,
    // The way the app restores a version: a forced snapshot, then the text.
    writeNote: async (path, text) => {
      await d.engine.snapshotBefore(d.io, d.root, path, { force: true });
      await d.io.write(d.root, path, text);
    },
    withPathLock: (path, fn) => d.engine.withPathLock(d.root, path, fn),
    writtenElsewhere: (copy) => copyWrittenElsewhere({ vault, deviceId: d.deviceId, client: d.client }, copy),
  };
}

describe("resolving a conflict copy on either device", () => {
  test.each([
    // device, choice, the text every device ends with, whether the writer is noted locally
    ["desktop keeps its own text", "desktop", "keepMine", DESKTOP, true],
    ["desktop uses the copy, which holds its own text", "desktop", "useCopy", DESKTOP, true],
    ["desktop keeps the note as it stands, the phone's text", "desktop", "keepNote", PHONE, true],
    ["phone keeps its own text", "phone", "keepMine", PHONE, true],
    ["phone takes the desktop's text", "phone", "useCopy", DESKTOP, true],
    // A copy pulled before its writer was noted: the server's history tells.
    ["desktop keeps its own text (writer from the server's history)", "desktop", "keepMine", DESKTOP, false],
    ["desktop uses the copy (writer from the server's history)", "desktop", "useCopy", DESKTOP, false],
    ["desktop keeps the note as it stands (writer from the server's history)", "desktop", "keepNote", PHONE, false],
  ] as const)("%s", async (_name, who, choice, expected, noted) => {
    const w = await conflictWorld();
    const d = who === "desktop" ? w.desktop : w.phone;
    const other = who === "desktop" ? w.phone : w.desktop;
    const item = conflictsIn(await d.io.list(d.root)).find((c) => c.copy === w.copy)!;
    expect(item.original).toBe("n.md");

    const sides = await conflictSides(deps(d, noted), item);
    expect(sides.foreign).toBe(who === "desktop");
    expect(sides.mine).toBe(who === "desktop" ? DESKTOP : PHONE);
    expect(sides.other).toBe(who === "desktop" ? PHONE : DESKTOP);

    await { keepMine, useCopy, keepNote }[choice](deps(d, noted), item);
    expect(await d.read("n.md")).toBe(expected);
    // The copy went to the trash, not away.
    const list = await d.io.list(d.root);
    expect(list).not.toContain(w.copy);
    const trashed = list.filter((p) => p.startsWith(".trash/") && p.includes(".conflict-"));
    expect(trashed).toHaveLength(1);
    expect(await d.read(trashed[0])).toContain(DESKTOP);

    await d.sync();
    await other.sync();
    await d.sync();
    expect(await d.files()).toEqual({ "n.md": expected });
    expect(await other.files()).toEqual({ "n.md": expected });
    expect((await serverFiles(w.admin, w.vaultId)).files).toEqual({ "n.md": expected });
  }, 180_000);
});
