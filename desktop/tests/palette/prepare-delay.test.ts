// The index is built ahead of the first search once the notes list rests; while
// notes land by the batch (a download) it waits for the batches to stop, so
// the vault is indexed once instead of a segment per batch.
import { expect, test } from "vitest";
import { PREPARE_DELAY_MS, PREPARE_LANDING_DELAY_MS, prepareDelay } from "../../src/palette/PaletteHost";

test("the wait before building ahead, list by list", () => {
  const cases: { name: string; lists: [number, number][]; waits: number[] }[] = [
    { name: "a vault opened from its cache", lists: [[10_000, 0], [10_000, 900], [10_001, 5000]], waits: [PREPARE_DELAY_MS, PREPARE_DELAY_MS, PREPARE_DELAY_MS] },
    { name: "notes written one by one", lists: [[200, 0], [201, 2000], [202, 2500], [203, 2600]], waits: [PREPARE_DELAY_MS, PREPARE_DELAY_MS, PREPARE_DELAY_MS, PREPARE_DELAY_MS] },
    {
      name: "a download landing in batches, then resting",
      lists: [[1, 0], [65, 300], [129, 2400], [130, 2600], [193, 4000], [193, 9000], [193, 10_100]],
      waits: [PREPARE_DELAY_MS, PREPARE_LANDING_DELAY_MS, PREPARE_LANDING_DELAY_MS, PREPARE_LANDING_DELAY_MS, PREPARE_LANDING_DELAY_MS, PREPARE_LANDING_DELAY_MS, PREPARE_DELAY_MS],
    },
  ];
  for (const { name, lists, waits } of cases) {
    const landing = { n: 0, at: Number.NEGATIVE_INFINITY };
    expect(
      lists.map(([n, at]) => prepareDelay(landing, n, at)),
      name,
    ).toEqual(waits);
  }
});
