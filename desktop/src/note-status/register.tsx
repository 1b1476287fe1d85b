// The status bar's items for the note in the editor: inserting a picture and
// the split. Both leave while a viewer or a stage view (the graph) stands in
// the editor's place, since neither has anything to act on there.

import type { ReactElement } from "react";
import { noteInEditor, registerEditorExtras, registerStatusItem, type HostContext } from "../host/registry";

// The main editor's formatting hook; the editor hands it over when it mounts.
let mainFormat: ((key: string) => void) | null = null;
const exposeFormat = (format: ((key: string) => void) | null) => {
  mainFormat = format;
};

registerEditorExtras({ id: "note-status", props: () => ({ exposeFormat }) });

registerStatusItem({
  id: "insert-image",
  order: 5,
  when: noteInEditor,
  render: () => (
    <button type="button" className="st-item st-image" title="插入图片（也可以直接粘贴或拖进来）" onClick={() => mainFormat?.("image")}>
      插入图片
    </button>
  ),
});

function SplitItem({ ctx }: { ctx: HostContext }): ReactElement {
  const { model } = ctx;
  const open = !!model.splitNote;
  return (
    <button
      type="button"
      className={"st-item st-split" + (open ? " on" : "")}
      title={open ? "关闭分栏" : "左右分栏"}
      onClick={() => (open ? model.ops.closeSplit() : void model.ops.openSplit())}
    >
      {open ? "关闭分栏" : "分栏"}
    </button>
  );
}

registerStatusItem({ id: "split", order: 20, when: noteInEditor, render: (ctx) => <SplitItem ctx={ctx} /> });
