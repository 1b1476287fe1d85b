// The note's name above the editor: editing it renames the file. Hidden
// while the note's own first heading already matches its name.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { headingMatchesName, pathTitle } from "./titles";

export interface InlineTitleProps {
  path: string | null;
  doc: string;
  onRename: (path: string, newName: string) => void;
}

export const INLINE_TITLE_LABEL = "笔记标题（改这里就是改文件名）";

function focusEditor() {
  const el = document.querySelector<HTMLElement>(".md-editor .cm-content") ?? document.querySelector<HTMLElement>(".md-editor");
  el?.focus();
}

export function InlineTitle({ path, doc, onRename }: InlineTitleProps) {
  const [draft, setDraftState] = useState<string | null>(null);
  const draftRef = useRef<string | null>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const setDraft = (d: string | null) => {
    draftRef.current = d;
    setDraftState(d);
  };

  // Another note drops any draft.
  useEffect(() => setDraft(null), [path]);

  const title = path ? pathTitle(path) : "";
  const value = draft ?? title;

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${el.scrollHeight}px`;
  }, [value]);

  if (!path) return null;
  if (draft === null && headingMatchesName(title, doc)) return null;

  const commit = () => {
    const d = draftRef.current;
    setDraft(null);
    if (d === null) return;
    const name = d.trim();
    if (name !== "" && name !== title) onRename(path, name);
  };

  return (
    <textarea
      ref={box}
      className="inline-title"
      rows={1}
      spellCheck={false}
      aria-label={INLINE_TITLE_LABEL}
      value={value}
      onChange={(e) => setDraft(e.target.value.replace(/[\r\n]+/g, ""))}
      onKeyDown={(e) => {
        if (e.key === "Enter" && !e.nativeEvent.isComposing) {
          e.preventDefault();
          commit();
          focusEditor();
        } else if (e.key === "Escape") {
          e.preventDefault();
          setDraft(null);
          e.currentTarget.blur();
        }
      }}
      onBlur={commit}
    />
  );
}
