// The outline of the main note: its headings, each jumping the main editor
// to its place.

import { useMemo } from "react";
import { requestJump } from "../editor/MarkdownEditor";
import { outlineOf } from "../views/titles";

export function OutlinePanel({ path, text }: { path: string | undefined; text: string | undefined }) {
  const outline = useMemo(() => (text === undefined ? [] : outlineOf(text)), [text]);
  return (
    <ul className="outline-list">
      {outline.map((h, i) => (
        <li key={i} className={"outline-item lv" + h.level}>
          <button type="button" onClick={() => requestJump({ offset: h.offset, path, editorId: "main" })}>
            {h.text}
          </button>
        </li>
      ))}
    </ul>
  );
}
