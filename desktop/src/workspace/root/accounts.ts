// Signing in (password or pairing code) and out. Signing in registers the
// device, reconciles the stored vaults with the server's list under the new
// identity and starts a new session; signing out keeps the vaults.
// In: services, client state, sync runs and the open notes. Out: the
// operations and the login screen's flag.

import { useCallback, useState } from "react";
import type { TokenPair } from "../../sync/api";
import { BUILTIN_VAULT_ID, loadActiveVaultId, saveActiveVaultId, type Account, type AppState } from "../../sync/state";
import { postToTabs } from "../../sync/tab-channel";
import type { RootServices } from "../services";
import { firstVaultId, type ClientState } from "./clientState";
import type { Notes } from "./notes";
import type { SyncRuns } from "./syncRuns";

export function useAccounts(svc: RootServices, cs: ClientState, runs: SyncRuns, notes: Notes) {
  const st = svc.storage;
  const { appRef, setApp, setAppState, setStoredActive } = cs;
  const { setExpired, expiredNoticed, setSessionGen, syncHook, markSignIn, shownFiles } = runs;
  const { leaveVaultNotes } = notes;
  const [loginRequested, setLoginRequested] = useState(false);
  const completeSignIn = useCallback(
    async (serverUrl: string, email: string, userId: number, tokens: TokenPair) => {
      let pair = { ...tokens };
      const c0 = svc.makeClient(serverUrl, pair, (p) => (pair = { ...p }), "");
      const deviceId = await svc.registerDevice(c0);
      const stored = await svc.appState.load().catch(() => ({ vaults: {} }) as AppState);
      const c = svc.makeClient(serverUrl, pair, (p) => (pair = { ...p }), deviceId);
      let vaults = stored.vaults;
      let active: number | null = null;
      try {
        const out = await svc.reconcile(c, { ...stored, account: undefined }, loadActiveVaultId(st) ?? BUILTIN_VAULT_ID, {
          identity: { serverUrl, userId },
          heldFiles: shownFiles,
        });
        vaults = out.vaults;
        active = out.activeId;
        await svc.appState.save({ vaults });
        await out.removeObsolete().catch(() => undefined);
      } catch {
        // the stored vaults stay as they were
      }
      const acc: Account = { serverUrl, email, userId, deviceId, tokens: pair };
      markSignIn();
      const saved = setApp({ account: acc, vaults });
      const shown = active ?? firstVaultId(vaults);
      setStoredActive(shown);
      saveActiveVaultId(shown, st);
      setExpired(false);
      expiredNoticed.current = false;
      setSessionGen((n) => n + 1);
      // The other tabs of the profile take the stored account once it is there.
      await saved;
      postToTabs({ type: "session", serverUrl, userId: String(userId) });
    },
    [svc, st, setApp, markSignIn, shownFiles],
  );

  /**
   * Signed in in another tab (maybe as another account, or again after this
   * tab's session ran out): this tab takes the stored account and the vault
   * list that sign-in reconciled, and starts its session as a sign-in here
   * would.
   */
  const adoptStoredSignIn = useCallback(async () => {
    const stored = await svc.appState.load();
    const acc = stored.account;
    if (!acc) return;
    const cur = appRef.current.account;
    // Told twice, or this tab signed in itself meanwhile.
    if (cur && cur.serverUrl === acc.serverUrl && cur.userId === acc.userId && cur.deviceId === acc.deviceId) return;
    if (cur) leaveVaultNotes();
    markSignIn();
    void setApp({ account: acc, vaults: stored.vaults }, false);
    const want = loadActiveVaultId(st);
    setStoredActive(want !== null && stored.vaults[String(want)] ? want : firstVaultId(stored.vaults));
    setExpired(false);
    expiredNoticed.current = false;
    setSessionGen((n) => n + 1);
  }, [svc, st, setApp, markSignIn]); // eslint-disable-line react-hooks/exhaustive-deps

  const login = useCallback(
    async (serverUrl: string, email: string, password: string) => {
      const s = await svc.login(serverUrl, email, password);
      await completeSignIn(serverUrl, email, s.user_id, { access: s.access_token, refresh: s.refresh_token });
    },
    [svc, completeSignIn],
  );
  const pairingLogin = useCallback(
    (serverUrl: string, userId: number, access: string, refresh: string) =>
      completeSignIn(serverUrl, "paired-user-" + userId, userId, { access, refresh }),
    [completeSignIn],
  );
  /** This tab's view of the account ends (here, or signed out in another tab). */
  const dropAccountView = useCallback(() => {
    const { vaults } = appRef.current;
    appRef.current = { vaults };
    setAppState({ vaults });
    setLoginRequested(false);
    leaveVaultNotes();
    syncHook.setLastReport(null);
  }, [svc]); // eslint-disable-line react-hooks/exhaustive-deps
  const logout = useCallback(async () => {
    const acc = appRef.current.account;
    await svc.appState.clearAccount().catch(() => undefined);
    dropAccountView();
    // The other tabs of the profile sign out of it too.
    if (acc) postToTabs({ type: "session", serverUrl: acc.serverUrl, userId: String(acc.userId) });
  }, [svc, dropAccountView]);

  return { completeSignIn, login, pairingLogin, logout, dropAccountView, adoptStoredSignIn, loginRequested, setLoginRequested };
}
