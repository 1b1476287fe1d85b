// The page's one local-server controller and what other screens read of it.

import { useSyncExternalStore } from "react";
import { isOwnServerAccount, localServerApi } from "./commands";
import { CredStore } from "./credential";
import { LocalServerController } from "./controller";

let shared: LocalServerController | null = null;

/** The page's one controller of the local server. */
export function localServerController(): LocalServerController {
  if (!shared) shared = new LocalServerController(localServerApi(new CredStore()));
  return shared;
}

/** Whether the local server runs, as last known (re-renders on change). */
export function useLocalServerRunning(): boolean {
  const c = localServerController();
  return useSyncExternalStore(
    (fn) => c.subscribe(fn),
    () => !!c.get().status?.running,
  );
}

/**
 * Whether the signed-in account is this program's own local server and that
 * server is known not to run (as after a restart with the switch left on).
 */
export function ownServerDown(account: { serverUrl: string; email: string } | null | undefined, c: LocalServerController): boolean {
  const st = c.get();
  if (!account || !st.available || !st.status || st.status.running || st.busy) return false;
  return isOwnServerAccount(account, st.status);
}

export function useOwnServerDown(account: { serverUrl: string; email: string } | null | undefined): boolean {
  const c = localServerController();
  return useSyncExternalStore(
    (fn) => c.subscribe(fn),
    () => ownServerDown(account, c),
  );
}
