// How rendered note HTML is sanitised: one place for the rules, so every
// renderer (reading view, previews, table cells, PDF export) applies the same.
//
// DOMPurify's default lists, minus what a note must never bring to the page:
// - <style>: it would restyle the whole application, not just the note;
// - forms and their controls (form, button, select, textarea, input) and the
//   attributes that send them somewhere (action, formaction): a note that
//   arrives by sync or import could otherwise draw a fake sign-in box whose
//   submission carries the typed password to another address.
// The task checkboxes of "- [ ]" lines are the renderer's own: it writes a
// placeholder carrying a per-process random mark, and only placeholders with
// that mark become checkboxes after sanitising. A note cannot know the mark,
// so no markup in a note can turn into a form control.
import DOMPurify, { type Config } from "dompurify";

export const PURIFY: Config = {
  FORBID_TAGS: ["style", "form", "button", "select", "option", "optgroup", "datalist", "textarea", "input"],
  FORBID_ATTR: ["action", "formaction", "formmethod", "formtarget", "formenctype", "form"],
};

function randomMark(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The mark of this process's task-box placeholders. */
const TASK_MARK = randomMark();
const TASK_ATTR = "data-pk-task";

/** The placeholder the Markdown renderer writes for a task box. */
export function taskBoxPlaceholder(checked: boolean, line: number | undefined): string {
  const lineAttr = line === undefined ? "" : ` data-task-line="${line}"`;
  return `<span ${TASK_ATTR}="${TASK_MARK}"${checked ? ' data-checked=""' : ""}${lineAttr}></span>`;
}

/** Turns the renderer's own placeholders into disabled checkboxes (the reading view enables them). */
function restoreTaskBoxes(root: DocumentFragment) {
  for (const ph of Array.from(root.querySelectorAll(`span[${TASK_ATTR}]`))) {
    if (ph.getAttribute(TASK_ATTR) !== TASK_MARK) {
      ph.removeAttribute(TASK_ATTR);
      continue;
    }
    const box = ph.ownerDocument.createElement("input");
    if (ph.hasAttribute("data-checked")) box.setAttribute("checked", "");
    box.setAttribute("disabled", "");
    box.setAttribute("type", "checkbox");
    const line = ph.getAttribute("data-task-line");
    if (line !== null && /^\d+$/.test(line)) box.setAttribute("data-task-line", line);
    ph.replaceWith(box);
  }
}

/** Block HTML from the Markdown renderer, sanitised, as a fragment the later passes work on. */
export function sanitiseToFragment(html: string): DocumentFragment {
  const frag = DOMPurify.sanitize(html, { ...PURIFY, RETURN_DOM_FRAGMENT: true }) as DocumentFragment;
  if (html.includes(TASK_ATTR)) restoreTaskBoxes(frag);
  return frag;
}

/** Inline HTML (a table cell), sanitised; it has no task boxes. */
export function sanitiseInline(html: string): string {
  return DOMPurify.sanitize(html, { ...PURIFY, FORBID_ATTR: [...PURIFY.FORBID_ATTR!, TASK_ATTR] }) as string;
}
