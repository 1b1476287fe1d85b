// @vitest-environment jsdom
// The background build of the search index holds still while the user types
// and carries on once input has been quiet: a keystroke never waits behind
// index work. The clock is the test's own; the build's tasks run for real.
import { afterEach, expect, test, vi } from "vitest";
import { dropSearchCache, prepareSearchIndex, searchIndexReady, searchIndexStats, warmSearchIndex } from "../../src/search/searchIndex";
import type { Doc } from "../../src/search/text";

afterEach(() => {
  vi.useRealTimers();
  dropSearchCache();
});

const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise<void>((r) => setImmediate(r));
};
const key = () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));

test("no slice of the build runs while keys keep coming; it finishes once they stop", async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance", "Date"] });
  const docs: Doc[] = Array.from({ length: 3000 }, (_, i) => ({ path: `n${i}.md`, content: `note ${i} 笔记 words ${i % 97} more text` }));
  key();
  const before = searchIndexStats().docsIndexed;
  const built = warmSearchIndex(docs);
  let done = false;
  void built.then(() => (done = true));
  await settle();
  // At most the first slice ran (a frozen clock lets it run its full count of notes).
  const first = searchIndexStats().docsIndexed - before;
  expect(first).toBeLessThan(docs.length);
  for (let k = 0; k < 20; k++) {
    vi.advanceTimersByTime(120);
    key();
    await settle();
    expect(searchIndexStats().docsIndexed - before, `after key ${k}`).toBe(first);
  }
  expect(done).toBe(false);
  // Quiet: the build resumes and completes.
  vi.advanceTimersByTime(1000);
  for (let i = 0; i < 2000 && !done; i++) {
    await settle();
    vi.advanceTimersByTime(50);
  }
  expect(done).toBe(true);
  expect(searchIndexReady(docs)).toBe(true);
  expect(searchIndexStats().docsIndexed - before).toBe(docs.length);
});

test("a build made ahead of any search waits out the pauses between sentences; a search that needs it takes the short pause", async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance", "Date"] });
  const docs: Doc[] = Array.from({ length: 3000 }, (_, i) => ({ path: `m${i}.md`, content: `note ${i} 笔记 words ${i % 89} more text` }));
  key();
  const before = searchIndexStats().docsIndexed;
  let done = false;
  void prepareSearchIndex(docs).then(() => (done = true));
  await settle();
  const first = searchIndexStats().docsIndexed - before;
  expect(first).toBeLessThan(docs.length);
  // Sentences with a second's pause between them: no slice of the build.
  for (let k = 0; k < 8; k++) {
    for (let t = 0; t < 10; t++) {
      vi.advanceTimersByTime(100);
      await settle();
    }
    expect(searchIndexStats().docsIndexed - before, `in pause ${k}`).toBe(first);
    key();
    await settle();
  }
  // A search now waits for the same list: it goes on after the short pause.
  let searched = false;
  void warmSearchIndex(docs).then(() => (searched = true));
  for (let i = 0; i < 2000 && !searched; i++) {
    await settle();
    vi.advanceTimersByTime(50);
  }
  expect(searched).toBe(true);
  expect(done).toBe(true);
  expect(searchIndexStats().docsIndexed - before).toBe(docs.length);
});

test("a build made ahead finishes once input has been quiet long enough", async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance", "Date"] });
  const docs: Doc[] = Array.from({ length: 2000 }, (_, i) => ({ path: `q${i}.md`, content: `quiet ${i} 笔记 ${i % 31}` }));
  key();
  let done = false;
  void prepareSearchIndex(docs).then(() => (done = true));
  for (let i = 0; i < 2000 && !done; i++) {
    await settle();
    vi.advanceTimersByTime(100);
  }
  expect(done).toBe(true);
  expect(searchIndexReady(docs)).toBe(true);
});
