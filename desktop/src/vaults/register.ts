// The vault menu's own entries (new vault, import, bind or unbind a folder,
// delete), after the list of vaults the workspace draws.

import { provideService } from "../host/services";
import { vaultMenuTail } from "./vaultMenu";

provideService("vaultMenuTail", vaultMenuTail);
