/** Focus in the editor or a text field: keys there belong to it. */
export function typingTarget(el: Element | null): boolean {
  if (!el) return false;
  return !!el.closest(".md-editor, .cm-editor, input, textarea, select, [contenteditable='true'], [contenteditable='']");
}
