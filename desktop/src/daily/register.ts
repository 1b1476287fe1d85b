// Today's note and new notes from templates: palette commands and the ribbon's daily button.

import { registerCommand, registerRibbonButton } from "../host/registry";
import type { WorkspaceModel } from "../workspace/model";
import { newFromTemplate, openDaily, type DailyDeps } from "./daily";

function deps(model: WorkspaceModel): DailyDeps {
  return {
    io: model.io,
    root: model.placeholder ? null : model.root,
    notes: () => model.files,
    refreshFiles: () => model.refreshFiles(),
    openNote: (p) => model.ops.openNote(p, true),
    sync: () => model.ops.sync(),
    prompt: model.ops.prompt,
    toast: model.ops.toast,
  };
}

registerCommand({ id: "daily", title: "打开今日笔记", icon: "calendar", run: ({ model }) => openDaily(deps(model)) });
registerCommand({ id: "from-template", title: "从模板新建笔记", icon: "file-plus", run: ({ model }) => newFromTemplate(deps(model)) });
registerRibbonButton({
  id: "daily",
  title: "今日日记（没有就新建）",
  label: "今日日记",
  icon: "calendar",
  order: 60,
  when: ({ model }) => !model.placeholder,
  run: ({ model }) => void openDaily(deps(model)),
});
