// Obsidian import as a command (palette, vault menu, welcome card).

import { createElement } from "react";
import { registerCommand, registerSideHeadItem } from "../host/registry";
import { provideService } from "../host/services";
import type { WorkspaceModel } from "../workspace/model";
import { ImportProgressBar } from "./ImportProgress";
import { obsidianImport } from "./importer";
import { openWithSystem, useAttachments } from "./service";

/** Starts an import into the model's active vault (one at a time). */
export function startObsidianImport(model: WorkspaceModel): Promise<unknown> {
  return obsidianImport.run({
    io: model.io,
    root: model.placeholder ? null : model.root,
    refreshFiles: () => model.refreshFiles(),
    filesWritten: model.filesWritten,
    afterImport: model.account ? () => model.ops.uploadAfterImport() : undefined,
    toast: model.ops.toast,
  });
}

registerCommand({
  id: "import-obsidian",
  title: "从 Obsidian 导入",
  icon: "file-plus",
  run: async ({ model }) => {
    await startObsidianImport(model);
  },
});

registerSideHeadItem({ id: "import-progress", render: () => createElement(ImportProgressBar) });

provideService("importNotes", startObsidianImport);
provideService("openWithSystem", (fullPath) => openWithSystem(fullPath));
provideService("useAttachments", useAttachments);
