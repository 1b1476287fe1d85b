// The history panel's source for the active vault: snapshots listed fresh
// from the back-end (the save pipeline and the sync engine write them), and
// the server's versions when signed in to a vault the server knows.

import type { ApiClient } from "../sync/api";
import { FileHistory, HISTORY_DIR } from "../sync/history";
import { TRASH_DIR } from "../sync/trash";
import type { VaultIO } from "../sync/vault-io";
import type { HistorySource } from "./HistoryPanel";

export function makeHistorySource(
  io: VaultIO,
  root: string | null,
  vaultId: number,
  client: Pick<ApiClient, "history" | "getBlob"> | null,
  deviceId: string,
): HistorySource {
  const cloud = client !== null && vaultId > 0;
  return {
    cloud,
    async entries(path: string) {
      let paths: string[] = [];
      if (root !== null) {
        try {
          // Snapshots, and the trash entries that tell when the path was last deleted here.
          paths = (await io.list(root)).filter((p) => p.startsWith(HISTORY_DIR) || p.startsWith(TRASH_DIR));
        } catch {
          paths = [];
        }
      }
      return new FileHistory(io, root, vaultId, client, deviceId, paths).entries(path);
    },
  };
}
