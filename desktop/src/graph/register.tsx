// The graph feature: the link graph in the editors' place, opened from the
// ribbon (which toggles it) or the palette. Opening a note from it closes it.

import { registerCommand, registerRibbonButton, registerStageView } from "../host/registry";
import { GraphView } from "./GraphView";

export const GRAPH_VIEW = "graph";

registerStageView({
  id: GRAPH_VIEW,
  render: (host, close) => (
    <GraphView
      docs={host.docs}
      currentPath={host.model.mainNote?.path ?? null}
      onOpenNote={(p) => {
        close();
        void host.model.ops.openNote(p);
      }}
      onOpenMissing={(t) => {
        close();
        host.openWiki(t);
      }}
      onClose={close}
    />
  ),
});

registerRibbonButton({
  id: GRAPH_VIEW,
  title: "图谱（在右栏打开）",
  label: "图谱",
  icon: "graph",
  // Right after the sidebar tabs.
  order: 10,
  toggle: true,
  when: (host) => !!host.stage,
  active: (host) => host.stage?.view === GRAPH_VIEW,
  run: ({ stage }) => (stage?.view === GRAPH_VIEW ? stage.close() : stage?.show(GRAPH_VIEW)),
});

registerCommand({
  id: GRAPH_VIEW,
  title: "打开图谱视图",
  icon: "graph",
  when: (host) => !!host.stage,
  run: ({ stage }) => stage?.show(GRAPH_VIEW),
});
