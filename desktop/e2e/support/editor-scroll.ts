import type { Page } from "playwright-core";

/** Scrolls the editor `id`'s scroller as a scrollbar drag does: to a fraction of its height. */
export const scrollEditorTo = (page: Page, id: string, fraction: number) =>
  page.evaluate(
    ({ id, f }) => {
      let el: HTMLElement | null = document.querySelector(`[data-editor-id="${id}"] .cm-content`);
      while (el && !(el.scrollHeight > el.clientHeight + 10 && /auto|scroll/.test(getComputedStyle(el).overflowY))) el = el.parentElement;
      if (!el) throw new Error("no scroller");
      el.scrollTop = f * (el.scrollHeight - el.clientHeight);
    },
    { id, f: fraction },
  );
