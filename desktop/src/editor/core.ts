// Editor primitives that every editor module may use. They import nothing
// from the rest of the editor, so no import circle forms through them.
import { Facet, type Text } from "@codemirror/state";

/**
 * The whole text as one flat string. Joining the document's chunks is several
 * times faster than `toString()` (whose concatenations are flattened later at
 * a high price), which matters once per keystroke in a large note.
 */
export function docText(doc: Text, lineBreak = "\n"): string {
  const parts: string[] = [];
  if (lineBreak === "\n") for (const it = doc.iter(); !it.next().done; ) parts.push(it.value);
  else for (const it = doc.iter(); !it.next().done; ) parts.push(it.lineBreak ? lineBreak : it.value);
  return parts.join("");
}

/** The function that opens a link target of the live preview. */
export const linkOpenerFacet = Facet.define<(target: string) => void, ((target: string) => void) | null>({
  combine: (values) => values[0] ?? null,
});
