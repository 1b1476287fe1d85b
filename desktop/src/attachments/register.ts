// Obsidian import as a command (palette, vault menu, welcome card).

import { registerCommand } from "../host/registry";
import type { WorkspaceModel } from "../workspace/model";
import { obsidianImport } from "./importer";

/** Starts an import into the model's active vault (one at a time). */
export function startObsidianImport(model: WorkspaceModel): Promise<unknown> {
  return obsidianImport.run({
    io: model.io,
    root: model.placeholder ? null : model.root,
    refreshFiles: () => model.refreshFiles(),
    filesWritten: model.filesWritten,
    afterImport: model.account ? () => model.ops.upload() : undefined,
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
