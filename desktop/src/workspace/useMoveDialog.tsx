// The move dialog as both layouts open it: ask for a note or folder, pick a
// destination folder among the vault's, and the move (with its undo) runs
// through the note operations.

import { useCallback, useState, type ReactElement, type RefObject } from "react";
import { hostService } from "../host/services";
import type { WorkspaceModel } from "./model";
import * as N from "./noteOps";

export function useMoveDialog(
  model: Pick<WorkspaceModel, "allFiles" | "emptyDirs">,
  ctxRef: RefObject<N.OpsContext>,
): { ask(path: string, isDir: boolean): void; element: ReactElement | null } {
  const [req, setReq] = useState<{ path: string; isDir: boolean } | null>(null);
  const ask = useCallback((path: string, isDir: boolean) => setReq({ path, isDir }), []);
  const element = req
    ? hostService("moveDialog")({
        source: req.path,
        isFolder: req.isDir,
        allFiles: model.allFiles,
        emptyDirs: model.emptyDirs,
        onClose: () => setReq(null),
        onPick: (dest) => {
          setReq(null);
          void N.moveEntry(ctxRef.current, req.path, dest, req.isDir);
        },
      })
    : null;
  return { ask, element };
}
