// The palette service as the desktop layout holds it: the mode, the keys that
// open it, the command list, and the overlay while a mode is set.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactElement } from "react";
import { prepareSearchIndex } from "../search/searchIndex";
import { CommandPalette } from "./CommandPalette";
import type { PaletteInputs } from "../host/services";
import { paletteCommands, usePaletteKeys } from "./commands";
import type { PaletteMode } from "./fuzzy";

export interface PaletteService {
  mode: PaletteMode | null;
  open(m: PaletteMode): void;
  close(): void;
  element: ReactElement | null;
}

/** How long the notes list stays unchanged before the index is built ahead of a search. */
export const PREPARE_DELAY_MS = 1500;
/**
 * The same while notes land by the batch (a download, an import): built once
 * they stop, instead of a segment per batch that merges then go over again.
 */
export const PREPARE_LANDING_DELAY_MS = 6000;
/** Notes a list gains at once that mark a batch landing (a user adds one at a time). */
const LANDING_BATCH = 16;

/** The wait before the index of a list is built ahead: longer while batches of notes keep landing. */
export function prepareDelay(landing: { n: number; at: number }, docs: number, now: number): number {
  // The first list of a vault (its cache, read at once) is not a batch landing.
  if (landing.n > 0 && docs - landing.n >= LANDING_BATCH) landing.at = now;
  landing.n = docs;
  return now - landing.at < PREPARE_LANDING_DELAY_MS ? PREPARE_LANDING_DELAY_MS : PREPARE_DELAY_MS;
}

export function usePalette(p: PaletteInputs): PaletteService {
  const [mode, setMode] = useState<PaletteMode | null>(null);
  const open = useCallback((m: PaletteMode) => setMode(m), []);
  const close = useCallback(() => setMode(null), []);
  usePaletteKeys(p.state.vaultActive, open, p.openSettings);
  // The vault's search index is built in the background (in slices) so that
  // the first search, here or in the sidebar, finds it ready.
  const landing = useRef({ n: 0, at: Number.NEGATIVE_INFINITY });
  useEffect(() => {
    if (!p.state.vaultActive || p.docs.length === 0) {
      landing.current = { n: 0, at: Number.NEGATIVE_INFINITY };
      return;
    }
    const t = setTimeout(() => void prepareSearchIndex(p.docs), prepareDelay(landing.current, p.docs.length, performance.now()));
    return () => clearTimeout(t);
  }, [p.docs, p.state.vaultActive]);
  const activeMode = p.state.vaultActive ? mode : null;
  const commands = useMemo(
    () => (activeMode === "commands" ? paletteCommands(p.state, p.actions, p.registered) : []),
    // rebuilt while shown, whenever the inputs change
    [activeMode, p.state, p.actions, p.registered], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const element = activeMode ? (
    <CommandPalette mode={activeMode} docs={p.docs} recent={p.recent()} commands={commands} onOpenNote={p.onOpenNote} onClose={close} />
  ) : null;
  return { mode: activeMode, open, close, element };
}
