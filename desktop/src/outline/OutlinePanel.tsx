// The outline of the main note: its headings, each jumping to its place in
// the editor that shows this note (never in another editor).

import { useMemo } from "react";
import { requestJump } from "../editor/MarkdownEditor";
import { useSettled } from "../panels/links";
import { outlineOf } from "../views/titles";

export function OutlinePanel({ path, text }: { path: string | undefined; text: string | undefined }) {
  // A large note's outline follows typing once it pauses.
  const doc = useSettled(text, 250, path);
  const outline = useMemo(() => (doc === undefined ? [] : outlineOf(doc)), [doc]);
  if (outline.length === 0) return <div className="rp-empty">这篇还没有标题</div>;
  return (
    <div className="rp-outline">
      {outline.map((h, i) => (
        <button
          key={i}
          type="button"
          className={"rp-h rp-h" + h.level}
          title={h.text}
          onClick={() => requestJump({ offset: h.offset, path, editorId: "main" })}
        >
          {h.text}
        </button>
      ))}
    </div>
  );
}
