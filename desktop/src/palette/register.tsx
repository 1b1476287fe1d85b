// The command palette and the move dialog, as the layouts reach them.

import { provideService } from "../host/services";
import { folderList, MoveDialog } from "./CommandPalette";
import { usePalette } from "./PaletteHost";

provideService("usePalette", usePalette);

provideService("moveDialog", (p) => (
  <MoveDialog source={p.source} isFolder={p.isFolder} folders={folderList(p.allFiles, p.emptyDirs)} onClose={p.onClose} onPick={p.onPick} />
));
