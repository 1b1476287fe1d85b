// The open overlays and dialogs of the application (trash panel, move,
// pairing, conflicts, sync status, tag, graph, settings and any a feature
// adds), in one place so that Escape closes them in a fixed order rather
// than last-opened-first. The root controller owns the state; views read it
// through `model.overlays`.

import { useCallback, useMemo, useRef, useState } from "react";
import { escapeOrder, type OverlayControl, type OverlayId } from "./registry";

export function useOverlays(): OverlayControl {
  const [open, setOpen] = useState<readonly OverlayId[]>([]);
  const args = useRef(new Map<OverlayId, unknown>());
  const openRef = useRef(open);
  openRef.current = open;
  const openOne = useCallback((id: OverlayId, arg?: unknown) => {
    args.current.set(id, arg);
    setOpen((o) => (o.includes(id) ? o : [...o, id]));
  }, []);
  const close = useCallback((id: OverlayId) => {
    args.current.delete(id);
    setOpen((o) => (o.includes(id) ? o.filter((x) => x !== id) : o));
  }, []);
  return useMemo(
    () => ({
      isOpen: (id: OverlayId) => open.includes(id),
      open: openOne,
      close,
      argOf: (id: OverlayId) => args.current.get(id),
      openIds: escapeOrder(open),
    }),
    [open, openOne, close],
  );
}
