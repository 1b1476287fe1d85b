// Slots of the editor for features built in their own modules: each is off
// (an empty extension or a no-op) until its module fills it in here. The
// extension set places every slot at its fixed position, so filling one in
// never changes the order of the others.
import type { CompletionSource } from "@codemirror/autocomplete";
import type { Extension } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { keyboardAvoidance } from "./keyboard";
import { applyFormat } from "./commands/apply";
import { stripMarkdown } from "./commands/text";
import { livePreview } from "./livepreview/plugin";
import { livePreviewTheme } from "./livepreview/theme";
import { tableEditing } from "./table/widget";
import { wikiCompletion, type WikiTitle } from "./wikiCompletion";

export interface EditorFeatures {
  /** Bottom scroll margin and caret follow above on-screen keyboards (every platform). */
  keyboardAvoidance: Extension;
  /** Styles of the live preview's classes (always present). */
  livePreviewTheme: Extension;
  /** The live-preview plugin; only while live preview is on. */
  livePreview: Extension;
  /** Table grid editing; only while live preview is on. */
  tableEditing: Extension;
  /** The completion sources; the language's own completions are always overridden. */
  completionSources: (titles: () => WikiTitle[]) => readonly CompletionSource[];
  /** Applies the format action `key` to the selection; false when there is none. */
  applyFormat: (view: EditorView, key: string) => boolean;
  /** Markdown to plain text, for paste as plain text. */
  stripMarkdown: (text: string) => string;
}

export const editorFeatures: EditorFeatures = {
  keyboardAvoidance,
  livePreviewTheme,
  livePreview,
  tableEditing,
  completionSources: (titles) => [wikiCompletion(titles)],
  applyFormat,
  stripMarkdown,
};
