// The run guard, the report handling and the automatic triggers.
import { afterEach, expect, test, vi } from "vitest";
import { ApiClient, ApiError } from "../../src/sync/api";
import { emptyReport, type SyncReport } from "../../src/sync/engine";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import type { VaultState } from "../../src/sync/state";
import { AutoSyncTriggers, relocatedText, SyncScheduler, syncedText, type RunRequest, type SyncHookInputs, type TriggerEnv } from "../../src/sync/sync-hook";

afterEach(() => {
  vi.useRealTimers();
});

function setup(over: Partial<SyncHookInputs> = {}) {
  const vault: VaultState = { id: 3, name: "v", cursor: 0, versions: {}, bases: {}, localPath: "opfs://3" };
  const runs: RunRequest[] = [];
  let finish: (r: SyncReport) => void = () => undefined;
  const calls: string[] = [];
  const inputs: SyncHookInputs = {
    run: (req) => {
      runs.push(req);
      return new Promise((r) => (finish = r));
    },
    client: () => ({}) as ApiClient,
    vault: () => vault,
    io: () => new MemoryVaultIO(),
    deviceId: () => "dev",
    refresh: () => void calls.push("refresh"),
    persist: () => void calls.push("persist"),
    afterPull: () => void calls.push("afterPull"),
    errText: (e) => (e instanceof ApiError ? e.code + ": " + e.message : String(e)),
    onUnlinked: async () => {
      calls.push("link");
      return true;
    },
    onAuthExpired: () => void calls.push("expired"),
    isOnline: () => true,
    ...over,
  };
  const s = new SyncScheduler(inputs);
  return { s, runs, calls, vault, finish: (r: SyncReport) => finish(r) };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

test("three triggers during a run give no further run; one after it does", async () => {
  const t = setup();
  const first = t.s.sync();
  expect(t.s.syncing).toBe(true);
  void t.s.autoSync();
  void t.s.upload();
  void t.s.sync();
  expect(t.runs).toHaveLength(1);
  // The run wrote a file: the listing is refreshed.
  await t.runs[0].io.write("", "a.md", "a");
  t.finish(emptyReport({ pulled: 2 }));
  await first;
  expect(t.calls).toEqual(["persist", "refresh", "afterPull", "persist"]);
  expect(t.s.lastReport?.pulled).toBe(2);
  const second = t.s.upload();
  expect(t.runs.map((r) => r.mode)).toEqual(["full", "push"]);
  t.finish(emptyReport());
  await second;
  // A push run does not re-read the open notes.
  expect(t.calls.filter((c) => c === "afterPull")).toHaveLength(1);
});

test("the record is stored again after a refresh only: a run that changed nothing stores it once", async () => {
  const cases: { name: string; write: boolean; report: Partial<SyncReport>; calls: string[] }[] = [
    { name: "idle", write: false, report: {}, calls: ["persist", "afterPull"] },
    { name: "wrote a file", write: true, report: { pulled: 1 }, calls: ["persist", "refresh", "afterPull", "persist"] },
    { name: "an error", write: false, report: { errors: ["x.md 读取失败：gone"] }, calls: ["persist", "refresh", "afterPull", "persist"] },
    { name: "relocated", write: false, report: { relocated: { from: "opfs://2", to: "opfs://3" } }, calls: ["persist", "refresh", "afterPull", "persist"] },
  ];
  for (const c of cases) {
    const t = setup();
    const run = t.s.sync();
    if (c.write) await t.runs[0].io.write("", "a.md", "a");
    t.finish(emptyReport(c.report));
    await run;
    expect(t.calls.filter((x) => x !== "link"), c.name).toEqual(c.calls);
  }
});

test("saves during a run give one further full run after it; other triggers stay dropped", async () => {
  const t = setup();
  const first = t.s.autoSync();
  void t.s.syncAfterSave();
  void t.s.syncAfterSave();
  void t.s.sync();
  expect(t.runs).toHaveLength(1);
  t.finish(emptyReport());
  await first;
  expect(t.runs.map((r) => r.mode)).toEqual(["full", "full"]);
  t.finish(emptyReport());
  await tick();
  expect(t.runs).toHaveLength(2);
  expect(t.s.syncing).toBe(false);
  // A save with no run going starts one at once.
  void t.s.syncAfterSave();
  expect(t.runs).toHaveLength(3);
});

test("a save's run pushes just the written paths; what it leaves and what falls into a run stays to do", async () => {
  const t = setup();
  // A save with no run going starts one at once, with its paths.
  const first = t.s.syncAfterSave(["a.md"]);
  expect(t.runs.map((r) => r.only)).toEqual([["a.md"]]);
  // Saves during the run gather; the run leaves one path unsettled.
  void t.s.syncAfterSave(["b.md"]);
  void t.s.syncAfterSave(["c.md", "b.md"]);
  expect(t.s.dirtyPaths()).toEqual(["b.md", "c.md"]);
  t.finish(emptyReport({ unsettled: ["a.md"], errors: ["a.md 读取失败：x"] }));
  await first;
  expect(t.runs).toHaveLength(2);
  expect(t.runs[1].only).toEqual(["b.md", "c.md", "a.md"]);
  // A run whose push never happened (no `unsettled`) keeps all of them; so does one that throws.
  t.finish(emptyReport({ errors: ["拉取失败：y"] }));
  await tick();
  expect(t.s.dirtyPaths()).toEqual(["b.md", "c.md", "a.md"]);
  const thrown = setup({ run: async () => Promise.reject(new Error("坏了")) });
  await thrown.s.syncAfterSave(["x.md"]);
  expect(thrown.s.dirtyPaths()).toEqual(["x.md"]);
  // Full runs leave the set alone; the next save's run takes the rest along.
  const full = t.s.sync();
  expect(t.runs[2].only).toBeUndefined();
  t.finish(emptyReport());
  await full;
  const next = t.s.syncAfterSave(["d.md"]);
  expect(t.runs[3].only).toEqual(["b.md", "c.md", "a.md", "d.md"]);
  t.finish(emptyReport({ unsettled: [] }));
  await next;
  expect(t.s.dirtyPaths()).toEqual([]);
  // A save naming no paths during a run asks for a full run after it.
  const auto = t.s.autoSync();
  void t.s.syncAfterSave(["e.md"]);
  void t.s.syncAfterSave();
  t.finish(emptyReport());
  await auto;
  expect(t.runs[5].only).toBeUndefined();
});

// An import that ends while an automatic run goes on (one that scanned the
// vault halfway through the copy) must still push every note: the status
// shows a sync from the run into the push, never a finished one in between.
test.each([
  ["alone", [], ["full", "push"]],
  ["with a save's run waiting", ["save"], ["full", "full"]],
] as const)("an import's upload that falls into a run follows it (%s)", async (_name, extra, modes) => {
  const t = setup();
  const seen: boolean[] = [];
  t.s.onChange(() => seen.push(t.s.syncing));
  const auto = t.s.autoSync();
  void t.s.uploadAfterImport();
  if ((extra as readonly string[]).includes("save")) void t.s.syncAfterSave(["a.md"]);
  void t.s.upload();
  expect(t.runs).toHaveLength(1);
  t.finish(emptyReport({ pushed: 3 }));
  await auto;
  expect(t.runs.map((r) => r.mode)).toEqual(modes);
  // The full run that stands for both scans the vault.
  expect(t.runs[1].only).toBeUndefined();
  expect(t.s.syncing).toBe(true);
  // Whoever looks after each change of the run that ended sees it syncing again.
  expect(seen.at(-1)).toBe(true);
  t.finish(emptyReport({ pushed: 10000 }));
  await tick();
  expect(t.s.syncing).toBe(false);
  expect(t.s.lastReport?.pushed).toBe(10000);
  // Nothing more follows; a later one with no run going starts at once.
  expect(t.runs).toHaveLength(2);
  void t.s.uploadAfterImport();
  expect(t.runs.map((r) => r.mode).at(-1)).toBe("push");
});

test("a run hands the engine its progress and a checkpoint; the figure is withdrawn when it ends", async () => {
  const progress: unknown[] = [];
  const t = setup({ onProgress: (p) => void progress.push(p) });
  const p = t.s.sync();
  t.runs[0].onProgress!({ phase: "upload", done: 1, total: 9 });
  await t.runs[0].checkpoint!();
  expect(t.calls).toEqual(["persist"]);
  t.finish(emptyReport());
  await p;
  expect(progress).toEqual([{ phase: "upload", done: 1, total: 9 }, null]);
});

test("an automatic run while offline sends nothing and reports offline; a manual one runs", async () => {
  const t = setup({ isOnline: () => false });
  await t.s.autoSync();
  expect(t.runs).toHaveLength(0);
  expect(t.s.lastReport).toEqual(emptyReport({ offline: true, authExpired: undefined }));
  const manual = t.s.sync();
  expect(t.runs).toHaveLength(1);
  t.finish(emptyReport({ offline: true, errors: ["推送失败：连不上"] }));
  await manual;
  expect(t.s.lastReport?.errors).toEqual(["推送失败：连不上"]);
});

test("an automatic run's offline errors are hidden, an expired session is reported", async () => {
  const t = setup();
  const p = t.s.autoSync();
  t.finish(emptyReport({ offline: true, errors: ["拉取失败：x"] }));
  await p;
  expect(t.s.lastReport?.errors).toEqual([]);
  const q = t.s.autoSync();
  t.finish(emptyReport({ authExpired: true, errors: ["推送失败：401"] }));
  await q;
  expect(t.calls).toContain("expired");
  expect(t.s.lastReport?.errors).toEqual(["推送失败：401"]);
});

test("an unlinked report links the vault once and then asks for a full run", async () => {
  const t = setup();
  const p = t.s.sync();
  t.finish(emptyReport({ unlinked: true }));
  await p;
  await tick();
  expect(t.calls.filter((c) => c === "link")).toHaveLength(1);
  expect(t.runs).toHaveLength(2);
});

test("an exception becomes a report and the guard is released", async () => {
  const t = setup({ run: async () => Promise.reject(new ApiError(0, "network_error", "down")) });
  await t.s.sync();
  expect(t.s.lastReport).toEqual(emptyReport({ errors: ["network_error: down"], offline: true }));
  expect(t.s.syncing).toBe(false);
  expect(t.calls).toEqual(["persist"]);
});

test("nothing runs without a client, a vault or a device id", async () => {
  for (const over of [{ client: () => null }, { vault: () => null }, { deviceId: () => "" }]) {
    const t = setup(over);
    await t.s.sync();
    expect(t.runs).toHaveLength(0);
  }
});

test("report texts", () => {
  expect(relocatedText(emptyReport({ pulled: 3, pushed: 1 }))).toBe("库位置变了，已按新位置重新对账：拉取 3 篇、推送 1 篇；一篇都不会删");
  expect(syncedText(emptyReport({ pulled: 3, pushed: 1 }))).toBe("已同步 ↑1 ↓3");
});

test("automatic triggers: 2 s after start, every 60 s while visible, on focus, visibility and network", () => {
  vi.useFakeTimers();
  const handlers: Record<string, () => void> = {};
  let visible = true;
  const env: TriggerEnv = {
    visible: () => visible,
    listen: (ev, fn) => {
      handlers[ev] = fn;
      return () => delete handlers[ev];
    },
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (t) => clearInterval(t as ReturnType<typeof setInterval>),
  };
  const auto = vi.fn();
  const tr = new AutoSyncTriggers(auto, env);
  tr.start();
  tr.start();
  vi.advanceTimersByTime(1999);
  expect(auto).toHaveBeenCalledTimes(0);
  vi.advanceTimersByTime(1);
  expect(auto).toHaveBeenCalledTimes(1);
  vi.advanceTimersByTime(60_000);
  expect(auto).toHaveBeenCalledTimes(2);
  visible = false;
  vi.advanceTimersByTime(60_000);
  handlers.focus();
  expect(auto).toHaveBeenCalledTimes(2);
  handlers.online();
  visible = true;
  handlers.visibilitychange();
  expect(auto).toHaveBeenCalledTimes(4);
  tr.stop();
  expect(Object.keys(handlers)).toEqual([]);
  vi.advanceTimersByTime(600_000);
  expect(auto).toHaveBeenCalledTimes(4);
});

test("the listing is refreshed after a run that changed a file, moved the vault or failed; not after one that only read", async () => {
  const cases: { name: string; act: (io: RunRequest["io"]) => Promise<unknown>; report: SyncReport; refresh: boolean }[] = [
    { name: "read only", act: async (io) => [await io.list(""), await io.exists("", "a.md")], report: emptyReport({ pushed: 3 }), refresh: false },
    { name: "write", act: (io) => io.write("", "n.md", "x"), report: emptyReport(), refresh: true },
    { name: "binary write", act: (io) => io.writeBinary("", "p.png", new Uint8Array([1])), report: emptyReport(), refresh: true },
    { name: "remove", act: (io) => io.remove("", "a.md"), report: emptyReport(), refresh: true },
    { name: "relocated", act: async () => undefined, report: emptyReport({ relocated: { from: "a", to: "b" } }), refresh: true },
    { name: "failed", act: async () => undefined, report: emptyReport({ errors: ["x"] }), refresh: true },
  ];
  for (const c of cases) {
    const mem = new MemoryVaultIO();
    await mem.write("", "a.md", "a");
    const t = setup({ io: () => mem });
    const run = t.s.sync();
    await c.act(t.runs[0].io);
    t.finish(c.report);
    await run;
    expect(t.calls.includes("refresh"), c.name).toBe(c.refresh);
  }
  // The run's back-end answers as the page's own does.
  const mem = new MemoryVaultIO();
  const t = setup({ io: () => mem });
  const run = t.s.sync();
  await t.runs[0].io.write("", "b.md", "b");
  expect(await mem.read("", "b.md")).toBe("b");
  t.finish(emptyReport());
  await run;
});

test("a run, up to its record stored, runs inside the vault's exclusive section; one that cannot have it reports why and keeps its paths to push", async () => {
  const log: string[] = [];
  let persisted = 0;
  const t = setup({
    persist: async () => {
      await tick();
      log.push("persist " + ++persisted);
    },
    exclusive: async (v, run) => {
      log.push("enter " + v.id);
      try {
        return await run();
      } finally {
        log.push("leave");
      }
    },
  });
  const first = t.s.sync();
  await tick();
  expect(log).toEqual(["enter 3"]);
  t.finish(emptyReport());
  await first;
  // Nothing written: stored once, no refresh to store after.
  expect(log).toEqual(["enter 3", "persist 1", "leave"]);

  const refused = setup({ exclusive: async () => Promise.reject(new Error("no lock")) });
  await refused.s.syncAfterSave(["a.md"]);
  expect(refused.runs).toHaveLength(0);
  expect(refused.s.lastReport?.errors).toEqual(["Error: no lock"]);
  expect(refused.s.dirtyPaths()).toEqual(["a.md"]);
  expect(refused.s.syncing).toBe(false);
});
