// @vitest-environment jsdom
// The controller's sync hook runs through the one scheduler and its triggers:
// one run at a time, a trigger during a run dropped, the next one runs; the
// triggers stop when automatic sync goes off.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, test } from "vitest";
import type { ApiClient } from "../../src/sync/api";
import { emptyReport, type SyncReport } from "../../src/sync/engine";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import type { VaultState } from "../../src/sync/state";
import type { TriggerEnv } from "../../src/sync/sync-hook";
import { defaultSyncPort } from "../../src/workspace/syncPort";
import { useSync, type SyncHook } from "../../src/workspace/useSync";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

test("triggers feed one scheduler: a trigger during a run is dropped, the next runs, off stops them", async () => {
  const vault: VaultState = { id: 1, name: "v", cursor: 0, versions: {}, bases: {}, localPath: "opfs://1" };
  const io = new MemoryVaultIO();
  const client = {} as ApiClient;
  let runs = 0;
  let finish: (r: SyncReport) => void = () => undefined;
  const port = { ...defaultSyncPort(), runSync: () => (runs++, new Promise<SyncReport>((r) => (finish = r))) };
  const handlers: Record<string, () => void> = {};
  const timers: (() => void)[] = [];
  const env: TriggerEnv = {
    visible: () => true,
    listen: (ev, fn) => {
      handlers[ev] = fn;
      return () => delete handlers[ev];
    },
    setTimeout: (fn) => timers.push(fn),
    clearTimeout: () => undefined,
    setInterval: () => 0,
    clearInterval: () => undefined,
  };
  let hook: SyncHook | null = null;
  function Probe({ auto }: { auto: boolean }) {
    hook = useSync({
      port,
      client,
      vault: () => vault,
      io,
      deviceId: "dev",
      refresh: () => undefined,
      persist: () => undefined,
      afterPull: () => undefined,
      errText: String,
      onUnlinked: async () => false,
      onAuthExpired: () => undefined,
      isOnline: () => true,
      auto,
      triggerEnv: env,
    });
    return null;
  }
  const host = document.createElement("div");
  const root = createRoot(host);
  await act(async () => root.render(<Probe auto />));
  expect(Object.keys(handlers).sort()).toEqual(["focus", "online", "visibilitychange"]);

  // The first trigger starts a run; focus, the network and a manual sync during it are dropped.
  await act(async () => timers[0]());
  expect(runs).toBe(1);
  expect(hook!.syncing).toBe(true);
  await act(async () => {
    handlers.focus();
    handlers.online();
    void hook!.sync();
  });
  expect(runs).toBe(1);
  await act(async () => finish(emptyReport({ pushed: 2 })));
  expect(hook!.syncing).toBe(false);
  expect(hook!.lastReport?.pushed).toBe(2);

  // The next trigger runs.
  await act(async () => handlers.focus());
  expect(runs).toBe(2);
  await act(async () => finish(emptyReport()));

  // Automatic sync off: the triggers are gone, a manual sync still runs.
  await act(async () => root.render(<Probe auto={false} />));
  expect(Object.keys(handlers)).toEqual([]);
  await act(async () => void hook!.sync());
  expect(runs).toBe(3);
  await act(async () => finish(emptyReport()));
  await act(async () => root.unmount());
});
