// What a layout's note editors reach outside the text through: pictures
// (shown, pasted, inserted) by the attachment service, links to vault paths
// (a file with a viewer opens in it, anything else the way note operations
// open paths) and wiki targets.

import { useCallback, type RefObject } from "react";
import { registry, viewerFor } from "../host/registry";
import { hostService } from "../host/services";
import type { WorkspaceModel } from "./model";
import * as N from "./noteOps";

export function useEditorLinks(model: WorkspaceModel, ctxRef: RefObject<N.OpsContext>, modelRef: RefObject<WorkspaceModel>) {
  const attachments = hostService("useAttachments")(model);
  const resolveImage = useCallback((p: string) => attachments.resolveImage(p), [attachments]);
  const onPasteImage = useCallback((f: File, note: string) => attachments.saveImageFile(f, note), [attachments]);
  const onInsertImage = useCallback((note: string) => attachments.insertImage(note), [attachments]);
  const onOpenPath = (p: string) => {
    if (viewerFor(registry, p) && modelRef.current.allPaths.includes(p)) modelRef.current.ops.showViewer(p);
    else void N.openPath(ctxRef.current, p);
  };
  const onOpenWiki = (t: string) => void N.openWikiTarget(ctxRef.current, t);
  return { resolveImage, onPasteImage, onInsertImage, onOpenPath, onOpenWiki };
}
