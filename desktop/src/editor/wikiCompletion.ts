// "[[" completion: titles of the vault's notes containing what was typed
// after "[[", in the title source's order.
import type { CompletionContext, CompletionResult, CompletionSource } from "@codemirror/autocomplete";

/** A note the completion offers: its title and where it is. */
export interface WikiTitle {
  title: string;
  path: string;
}

const MAX_OPTIONS = 20;
/** How far back the "[[" may be; longer typed parts are no completion. */
const MAX_TYPED = 200;

export function wikiCompletion(titles: () => WikiTitle[]): CompletionSource {
  return (ctx: CompletionContext): CompletionResult | null => {
    const line = ctx.state.doc.lineAt(ctx.pos);
    const start = Math.max(line.from, ctx.pos - MAX_TYPED - 2);
    const before = ctx.state.sliceDoc(start, ctx.pos);
    const m = /\[\[([^\]\n]*)$/.exec(before);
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
