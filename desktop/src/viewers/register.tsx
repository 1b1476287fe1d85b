// Wires the viewers into the desktop workspace: file-tree clicks and links
// to ".base", HTML, PDF and picture files open in place of the editor.

import { useEffect, useRef, type MutableRefObject } from "react";
import { getShell } from "../sync/shell";
import * as N from "../workspace/noteOps";
import type { WorkspaceModel } from "../workspace/model";
import { useViewerHost, viewerKind } from "./host";
import "./viewers.css";

export function useWorkspaceViewers(model: WorkspaceModel, ctxRef: MutableRefObject<N.OpsContext>) {
  const root = model.placeholder ? null : model.root;
  const host = useViewerHost({
    io: model.io,
    root,
    vaultId: model.vault.id,
    // Notes' texts come from the content index; other files list with an empty text.
    listedFiles: () =>
      model.allFiles.map((path) => {
        const e = model.contentIndex.entryOf(path);
        return { path, content: e?.content ?? "", mtime: e?.mtime || model.mtimeOf(path), size: e?.size };
      }),
    filesKey: `${model.filesVersion}:${model.indexVersion}`,
    prefs: model.prefs,
    setPreferences: model.setPreferences,
    writeVaultText: model.ops.writeVaultText,
    toast: model.ops.toast,
    openPath: (p) => void N.openPath(ctxRef.current, p),
    closeNote: model.ops.closeNote,
    openExternal: getShell() && N.isFolderVault(root) ? (p) => void N.openPath(ctxRef.current, p) : undefined,
  });
  // Opening a note puts the editor back in front.
  const mainPath = model.mainNote?.path ?? null;
  const lastMain = useRef(mainPath);
  const close = host.close;
  useEffect(() => {
    if (mainPath !== null && mainPath !== lastMain.current) close();
    lastMain.current = mainPath;
  }, [mainPath, close]);
  const openPath = async (p: string) => {
    if (viewerKind(p) && model.allPaths.includes(p)) {
      await host.openFile(p);
      return;
    }
    await N.openPath(ctxRef.current, p);
  };
  return { element: host.element, close: host.close, openPath, openFile: host.openFile };
}
