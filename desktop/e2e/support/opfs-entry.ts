// Bundled into the test page of opfs.e2e.ts: the private-storage back-end
// and the token sealing, exposed for the test to drive.
import { OpfsVaultIO, bulkHelpers, listingWalks, opfsStorage, removeVaultStorage, stopStorageWorker, storageWorker, storageWorkerLimits } from "../../src/sync/opfs";
import { IndexedDbKeyStore, TokenSealer } from "../../src/sync/token-seal";
import { AppStateStore } from "../../src/sync/state";
import { copyVaultFiles } from "../../src/sync/backend";
import { needsSecureContextNotice } from "../../src/sync/secure-context";

(globalThis as Record<string, unknown>).syncE2E = {
  OpfsVaultIO,
  opfsStorage,
  removeVaultStorage,
  stopStorageWorker,
  storageWorker,
  storageWorkerLimits,
  bulkHelpers,
  listingWalks,
  IndexedDbKeyStore,
  TokenSealer,
  AppStateStore,
  copyVaultFiles,
  needsSecureContextNotice,
};
