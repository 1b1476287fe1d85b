// @vitest-environment jsdom
// A long note's text read in slices of idle time equals the text read at once.
import { Text } from "@codemirror/state";
import { afterEach, expect, test, vi } from "vitest";
import { docText } from "../src/editor/core";
import { readTextWhenIdle } from "../src/editor/idleText";

const read = (doc: Text, br: string, maxMs = 60_000) => new Promise<string>((r) => readTextWhenIdle(doc, br, maxMs, r));

test.each([
  ["empty", [""], "\n"],
  ["one line", ["only"], "\n"],
  ["empty lines at both ends", ["", "a", "", ""], "\n"],
  ["many slices", Array.from({ length: 5003 }, (_, i) => (i % 3 ? `line ${i} 中文` : "")), "\n"],
  ["CRLF breaks", Array.from({ length: 1201 }, (_, i) => `row ${i}`), "\r\n"],
])("%s", async (_name, lines, br) => {
  const doc = Text.of(lines);
  expect(await read(doc, br)).toBe(docText(doc, br));
  expect(await read(doc, br)).toBe(lines.join(br));
});

test("a cancelled read never reports", async () => {
  const doc = Text.of(Array.from({ length: 3000 }, (_, i) => `l${i}`));
  let got: string | null = null;
  const cancel = readTextWhenIdle(doc, "\n", 60_000, (t) => (got = t));
  cancel();
  await new Promise((r) => setTimeout(r, 200));
  expect(got).toBeNull();
});

afterEach(() => vi.unstubAllGlobals());

test("a long idle period still reads a bounded slice per callback", async () => {
  // A browser that always offers its longest idle period: a key pressed
  // during the read must not wait for the whole note to be joined.
  let callbacks = 0;
  vi.stubGlobal("requestIdleCallback", (cb: (d: { timeRemaining(): number }) => void) => {
    callbacks++;
    return setTimeout(() => cb({ timeRemaining: () => 50 }), 0) as unknown as number;
  });
  vi.stubGlobal("cancelIdleCallback", (id: number) => clearTimeout(id));
  const lines = Array.from({ length: 20_000 }, (_, i) => `line ${i}`);
  const doc = Text.of(lines);
  expect(await read(doc, "\n")).toBe(lines.join("\n"));
  // 400 lines a step, at most 8 steps (3,200 lines) a callback.
  expect(callbacks).toBeGreaterThanOrEqual(Math.ceil(20_000 / 3_200));
});

test("a page that is never idle gets the whole text once the bound has passed", async () => {
  // Idle callbacks come only by their timeout, each with no time left: the
  // read must not take a callback per slice (a 20 MB note took a minute).
  const timeouts: number[] = [];
  vi.stubGlobal("requestIdleCallback", (cb: (d: { timeRemaining(): number }) => void, o?: { timeout?: number }) => {
    timeouts.push(o?.timeout ?? Infinity);
    return setTimeout(() => cb({ timeRemaining: () => 0 }), 0) as unknown as number;
  });
  vi.stubGlobal("cancelIdleCallback", (id: number) => clearTimeout(id));
  const lines = Array.from({ length: 200_000 }, (_, i) => `line ${i}`);
  const doc = Text.of(lines);
  expect(await read(doc, "\n", 0)).toBe(lines.join("\n"));
  // One slice of idle time at most before the bound, then the rest at once.
  expect(timeouts.length).toBeLessThanOrEqual(2);
  expect(Math.max(...timeouts)).toBeLessThanOrEqual(1);
});
