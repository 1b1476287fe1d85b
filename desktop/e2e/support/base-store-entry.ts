// Bundled into the page of base-store.e2e.ts.
import { IndexedDbBaseStore, SplitStateStore } from "../../src/sync/base-store";
import { AppStateStore } from "../../src/sync/state";

(globalThis as Record<string, unknown>).baseStoreE2E = { IndexedDbBaseStore, SplitStateStore, AppStateStore };
