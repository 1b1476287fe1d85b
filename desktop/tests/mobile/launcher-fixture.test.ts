import { readFileSync } from "node:fs";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { LauncherBridge, type LauncherInputs, type LauncherPlugin } from "../../src/mobile/launcher";
import { launcherFixtureText, launcherPayloads } from "../../scripts/launcher-fixture";
import { shape } from "../support/json-shape";

const FIXTURE = new URL("../fixtures/launcher-payloads.json", import.meta.url);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

test("the committed fixture is what the record builders make now (npm run gen:launcher-fixture)", () => {
  expect(readFileSync(FIXTURE, "utf8")).toBe(launcherFixtureText());
});

// What the plugin's readers need: whole numbers within 64 bits written without
// an exponent, and text without half surrogate pairs.
function strictJsonProblems(v: unknown, at = "$"): string[] {
  if (typeof v === "number") return Number.isSafeInteger(v) ? [] : [`${at}: ${v}`];
  if (typeof v === "string") return /[\ud800-\udfff]/.test(v.replace(/[\ud800-\udbff][\udc00-\udfff]/g, "")) ? [`${at}: lone surrogate`] : [];
  if (Array.isArray(v)) return v.flatMap((x, i) => strictJsonProblems(x, `${at}[${i}]`));
  if (v && typeof v === "object") return Object.entries(v).flatMap(([k, x]) => strictJsonProblems(x, `${at}.${k}`));
  return [];
}

test("every payload reads under a strict JSON reader, edge values included", () => {
  const payloads = launcherPayloads();
  expect(Object.values(payloads).every((list) => list.length > 0)).toBe(true);
  expect(strictJsonProblems(payloads)).toEqual([]);
});


test("the bridge sends each command in a shape the fixture holds, and the fixture holds no command the bridge never sends", async () => {
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const plugin: LauncherPlugin = {
    async invoke<T>(cmd: string, args?: Record<string, unknown>) {
      sent.push({ cmd, args: args ?? {} });
      const answers: Record<string, unknown> = {
        take_launch_action: { action: null },
        bound_notes: [{ vaultId: 3, path: "a.md" }, { vaultId: 3, path: "gone.md" }],
        take_pending_toggles: [],
        pin_note_widget: { mode: "bound", count: 1 },
      };
      return answers[cmd] as T;
    },
    async listen(event, handler) {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
  const b = new LauncherBridge(plugin, {
    canSwitchVault: () => true,
    switchVault: () => undefined,
    knowsVault: () => true,
    createNote: () => undefined,
    openDaily: () => undefined,
    openInTab: () => undefined,
    toast: () => undefined,
    toggleTask: async () => true,
    readText: async () => "text",
    log: () => undefined,
    now: () => 1_765_700_000_000,
  });
  const notes = ["a.md", "b.md"];
  const s: LauncherInputs = {
    vaultId: 3,
    root: "opfs://v",
    notes,
    loaded: true,
    stamps: notes.map((path) => ({ path, mtime: 5, size: 1 })),
    recent: ["a.md"],
    openPath: "a.md",
    openText: "- [ ] t",
    docs: [{ path: "a.md", content: "- [ ] t" }],
    indexReady: true,
  };
  await b.start();
  b.update(s);
  await vi.advanceTimersByTimeAsync(1000);
  await b.pinToHome("a.md");
  b.notePersisted("a.md", "x");
  b.remapBindings([{ from: "a.md", to: "c.md" }]);
  handlers.get("todo")!({ vaultId: 3, path: "a.md", title: "a", line: 0, raw: "t", text: "t" });
  await vi.advanceTimersByTimeAsync(0);
  b.stop();
  await vi.advanceTimersByTimeAsync(0);

  const fixture = JSON.parse(readFileSync(FIXTURE, "utf8")).payloads as Record<string, unknown[]>;
  for (const { cmd, args } of sent) {
    expect(fixture[cmd], cmd).toBeDefined();
    expect(fixture[cmd].map(shape), cmd).toContainEqual(shape(args));
  }
  expect(new Set(sent.map((c) => c.cmd))).toEqual(new Set(Object.keys(fixture)));
});
