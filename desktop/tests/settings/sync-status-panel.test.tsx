// @vitest-environment jsdom
// The sync status panel in a vault of thousands: its counts at once, a
// bounded number of rows drawn until asked, and the order of the small case.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, test, vi } from "vitest";
import { ROWS_SHOWN, SyncStatusPanel } from "../../src/settings/SyncStatusPanel";
import { computeStates, displayOrder, type FileSyncState } from "../../src/settings/syncStatus";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function bigVault(n: number): FileSyncState[] {
  const texts = new Map<string, string>();
  const versions: Record<string, number> = {};
  const bases: Record<string, string> = {};
  for (let i = 0; i < n; i++) {
    const p = `${["日记", "项目", "a", "Z"][i % 4]}/笔记 ${i}.md`;
    texts.set(p, `t${i}`);
    if (i % 3 !== 0) {
      versions[p] = 1;
      bases[p] = i % 3 === 1 ? `t${i}` : "old";
    }
  }
  return computeStates(texts, { versions, bases }, new Map());
}

test("grouping a recount's path-ordered list by state gives the full sort's order", () => {
  const list = bigVault(3000);
  const collator = new Intl.Collator("zh-Hans-CN");
  const rank = { conflict: 0, new: 1, modified: 2, deleted: 3, synced: 4 };
  const full = [...list].sort((a, b) => rank[a.state] - rank[b.state] || collator.compare(a.path, b.path));
  expect(displayOrder(list)).toEqual(full);
  // A list out of path order is sorted in full.
  const shuffled = [...list].reverse();
  expect(displayOrder(shuffled)).toEqual(full);
});

test("a vault of thousands draws its counts and a bounded number of rows until the rest are asked for", () => {
  const list = bigVault(5000);
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  const noop = vi.fn();
  act(() =>
    root.render(
      <SyncStatusPanel
        loading={false}
        list={list}
        errors={[]}
        massDelete={null}
        syncing={false}
        busy={false}
        onRefresh={noop}
        onSyncNow={noop}
        onRestoreMissing={noop}
        onConfirmDeletes={noop}
        onOpen={noop}
        onClose={noop}
      />,
    ),
  );
  const pending = list.filter((f) => f.state !== "synced").length;
  expect(host.querySelector(".ss-summary")!.textContent).toContain(`待推送 ${pending}`);
  expect(host.querySelector(".ss-summary")!.textContent).toContain(`已同步 ${5000 - pending}`);
  expect(host.querySelectorAll(".ss-row")).toHaveLength(ROWS_SHOWN);
  // Pending rows come first.
  expect(host.querySelector(".ss-row")!.className).toContain("st-new");
  const more = host.querySelector(".ss-more") as HTMLButtonElement;
  expect(more.textContent).toBe(`显示其余 ${5000 - ROWS_SHOWN} 个`);
  act(() => more.click());
  expect(host.querySelectorAll(".ss-row")).toHaveLength(5000);
  expect(host.querySelector(".ss-more")).toBeNull();
  act(() => root.unmount());
  host.remove();
});
