// The palette service as the desktop layout holds it: the mode, the keys that
// open it, the command list, and the overlay while a mode is set.

import { useCallback, useEffect, useMemo, useState, type ReactElement } from "react";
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

export function usePalette(p: PaletteInputs): PaletteService {
  const [mode, setMode] = useState<PaletteMode | null>(null);
  const open = useCallback((m: PaletteMode) => setMode(m), []);
  const close = useCallback(() => setMode(null), []);
  usePaletteKeys(p.state.vaultActive, open, p.openSettings);
  // The vault's search index is built in the background (in slices) so that
  // the first search, here or in the sidebar, finds it ready.
  useEffect(() => {
    if (!p.state.vaultActive || p.docs.length === 0) return;
    const t = setTimeout(() => void prepareSearchIndex(p.docs), 1500);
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
