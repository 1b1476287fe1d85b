// Obsidian import as a command (palette, vault menu, welcome card).

import { createElement } from "react";
import { registerCommand, registerSideHeadItem, registerSyncState } from "../host/registry";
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

// The status says an import runs for the whole of it: the choice, the copy
// and the listing after it (the last run's "已同步" no longer holds). The
// import starts its upload run before it ends, and both changes are drawn
// in one render: the status goes from "导入中" straight to "同步中".
registerSyncState({
  id: "import-obsidian",
  // Told when an import starts or ends, not at each step of its progress.
  subscribe: (fn) => {
    let was = obsidianImport.importing;
    return obsidianImport.subscribe(() => {
      if (obsidianImport.importing === was) return;
      was = obsidianImport.importing;
      fn();
    });
  },
  get: () => (obsidianImport.importing ? { label: "导入中", title: "正在导入 Obsidian 笔记", busy: true } : null),
});

provideService("importNotes", startObsidianImport);
provideService("openWithSystem", (fullPath) => openWithSystem(fullPath));
provideService("useAttachments", useAttachments);
