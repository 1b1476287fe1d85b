// "[[" completion: titles of the vault's notes containing what was typed
// after "[[", in the title source's order.
import { completionStatus, startCompletion, type CompletionContext, type CompletionResult, type CompletionSource } from "@codemirror/autocomplete";
import type { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";

/** A note the completion offers: its title and where it is. */
export interface WikiTitle {
  title: string;
  path: string;
}

const MAX_OPTIONS = 20;
/** How far back the "[[" may be; longer typed parts are no completion. */
const MAX_TYPED = 200;

/** The open "[[" before `pos` on its line and what was typed after it, if any. */
function openWikiLink(state: EditorState, pos: number): RegExpExecArray | null {
  const line = state.doc.lineAt(pos);
  const start = Math.max(line.from, pos - MAX_TYPED - 2);
  return /\[\[([^\]\n]*)$/.exec(state.sliceDoc(start, pos));
}

/**
 * Opens the completion when typing leaves the cursor in an open "[[". Typing
 * elsewhere asks no source: with completion started on every key, each
 * pause in typing would cost the editor a second update just to find that
 * nothing is offered.
 */
export const wikiCompletionTrigger = EditorView.updateListener.of((u) => {
  if (!u.docChanged || !u.transactions.some((tr) => tr.isUserEvent("input.type"))) return;
  const sel = u.state.selection.main;
  if (!sel.empty || completionStatus(u.state) !== null || !openWikiLink(u.state, sel.head)) return;
  const view = u.view;
  // Not within the update that is being applied.
  queueMicrotask(() => startCompletion(view));
});

export function wikiCompletion(titles: () => WikiTitle[]): CompletionSource {
  return (ctx: CompletionContext): CompletionResult | null => {
    const m = openWikiLink(ctx.state, ctx.pos);
    if (!m) return null;
    const from = ctx.pos - m[0].length;
    const typed = m[1].toLowerCase();
    const options = [];
    for (const t of titles()) {
      if (!t.title.toLowerCase().includes(typed)) continue;
      options.push({
        label: t.title,
        type: "text",
        detail: t.path,
        apply: `[[${t.title}]]`,
      });
      if (options.length >= MAX_OPTIONS) break;
    }
    if (options.length === 0) return null;
    return {
      from,
      to: ctx.pos,
      options,
      // The typed part is matched here (any case, anywhere in the title); the
      // source is asked again on each keystroke, so the list's own filter stays off.
      filter: false,
    };
  };
}
