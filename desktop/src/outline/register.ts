// The outline as a tab of the right panel.

import { createElement } from "react";
import { registerRightPanelTab } from "../host/registry";
import { OutlinePanel } from "./OutlinePanel";

registerRightPanelTab({
  id: "outline",
  title: "大纲",
  icon: "outline",
  order: 10,
  render: ({ model }) => createElement(OutlinePanel, { path: model.mainNote?.path, text: model.mainNote?.text }),
});
