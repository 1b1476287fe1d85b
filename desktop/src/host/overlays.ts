// The open overlays and dialogs of the application (trash panel, move,
// pairing, conflicts, sync status, tag, graph, settings and any a feature
// adds), in one place so that Escape closes them in a fixed order rather
// than last-opened-first. The root controller owns the state; views read it
// through `model.overlays`.

import { useCallback, useMemo, useRef, useState } from "react";

/** Overlays that Escape closes, first match first; the order is fixed. */
export const ESCAPE_ORDER = ["trash", "move", "pairing", "conflicts", "syncStatus", "tag", "graph", "settings"] as const;
export type KnownOverlay = (typeof ESCAPE_ORDER)[number];
/** A known overlay, or another one (closed by Escape after the known ones). */
export type OverlayId = KnownOverlay | (string & {});

export interface OverlayControl {
  isOpen(id: OverlayId): boolean;
  /** Opens the overlay; `arg` reaches its render (a path, a tag…). */
  open(id: OverlayId, arg?: unknown): void;
  close(id: OverlayId): void;
  /** The argument the overlay was opened with. */
  argOf(id: OverlayId): unknown;
  /** Open overlays in Escape order. */
  readonly openIds: readonly OverlayId[];
}

/** Open overlays in the order Escape closes them: the known ones fixed, then the others as opened. */
export function escapeOrder(open: readonly OverlayId[]): OverlayId[] {
  const rank = (id: OverlayId) => {
    const k = (ESCAPE_ORDER as readonly string[]).indexOf(id);
    return k < 0 ? ESCAPE_ORDER.length : k;
  };
  return open
    .map((id, i) => ({ id, i }))
    .sort((a, b) => rank(a.id) - rank(b.id) || a.i - b.i)
    .map((x) => x.id);
}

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
