import { describe, expect, it, vi } from "vitest";

// Two tabs are two loads of the module, each with its own id and channel.
async function loadTab() {
  vi.resetModules();
  return import("../../src/sync/tab-channel");
}

function nextMessage(tab: Awaited<ReturnType<typeof loadTab>>) {
  return new Promise<unknown>((resolve) => {
    const stop = tab.onTabMessage((m) => {
      stop();
      resolve(m);
    });
  });
}

describe("tab channel", () => {
  it("carries a tab's file changes and session rotations to the other tab, never back to itself", async () => {
    const a = await loadTab();
    const b = await loadTab();
    expect(a.tabId()).not.toBe(b.tabId());
    const heardByA: unknown[] = [];
    const stopA = a.onTabMessage((m) => heardByA.push(m));

    const atB = nextMessage(b);
    a.postToTabs({ type: "vault-files", root: "vault-1", changes: [{ op: "rename", path: "a.md", to: "b.md" }] });
    expect(await atB).toEqual({
      type: "vault-files",
      root: "vault-1",
      changes: [{ op: "rename", path: "a.md", to: "b.md" }],
      sender: a.tabId(),
    });

    const atA = nextMessage(a);
    b.postToTabs({ type: "session", serverUrl: "http://127.0.0.1:1" });
    expect(await atA).toMatchObject({ type: "session", serverUrl: "http://127.0.0.1:1", sender: b.tabId() });
    expect(heardByA).toHaveLength(1);
    stopA();
  });

  it("drops messages of unknown shape and keeps delivering when one listener throws", async () => {
    const a = await loadTab();
    const raw = new BroadcastChannel("pelnik.tabs");
    const got: unknown[] = [];
    const stop1 = a.onTabMessage(() => {
      throw new Error("listener fault");
    });
    const done = nextMessage(a);
    const stop2 = a.onTabMessage((m) => got.push(m));
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    raw.postMessage({ type: "vault-files", root: 5, changes: [], sender: "x" });
    raw.postMessage("nonsense");
    raw.postMessage({ type: "session", serverUrl: "u", sender: "x" });
    expect(await done).toMatchObject({ type: "session", serverUrl: "u" });
    expect(got).toEqual([{ type: "session", serverUrl: "u", sender: "x" }]);
    stop1();
    stop2();
    err.mockRestore();
    raw.close();
  });
});
