// Client state and the active vault: the persisted `AppState` (account and
// vault registry) behind a ref that always holds the latest state, the
// stored active vault id, and the active vault's live record.
// In: the services. Out: the state, its setter (persisting unless told not
// to), the active id's setter and the active vault (also through a ref).

import { useCallback, useEffect, useRef, useState } from "react";
import { BUILTIN_VAULT_ID, loadActiveVaultId, withDefaultVault, type AppState, type VaultState } from "../../sync/state";
import type { RootServices } from "../services";

/** Server vaults (positive ids) first in ascending order, then the others ascending. */
export function firstVaultId(vaults: Record<string, VaultState>): number | null {
  const ids = Object.values(vaults).map((v) => v.id);
  const pos = ids.filter((i) => i > 0).sort((a, b) => a - b);
  const rest = ids.filter((i) => i <= 0).sort((a, b) => a - b);
  return [...pos, ...rest][0] ?? null;
}

/**
 * The vault shown: with an account the stored id; without, a negative stored
 * id, or a server vault this device still holds (signing out keeps every
 * vault and its notes reachable), else -1.
 */
export function effectiveVaultId(
  hasAccount: boolean,
  stored: number | null,
  known?: (id: number) => boolean,
  /** Shown when neither the stored vault nor the built-in one is held. */
  fallback: number | null = null,
): number | null {
  if (hasAccount) return stored;
  if (stored !== null && (stored < 0 || (stored > 0 && !!known?.(stored)))) return stored;
  if (known && !known(BUILTIN_VAULT_ID) && fallback !== null) return fallback;
  return BUILTIN_VAULT_ID;
}

/**
 * Signed out, the built-in vault is added only to a registry that holds no
 * vault: next to vaults kept from a session it would be one more, empty
 * "我的笔记".
 */
export function withDefaultWhenEmpty(s: AppState): AppState {
  return Object.keys(s.vaults).length > 0 ? s : withDefaultVault(s);
}

export function useClientState(svc: RootServices) {
  const st = svc.storage;
  const [app, setAppState] = useState<AppState | null>(null);
  const appRef = useRef<AppState>({ vaults: {} });
  /** Resolves once the state is stored (at once when not persisted); never rejects. */
  const setApp = useCallback(
    (next: AppState, persist = true): Promise<void> => {
      appRef.current = next;
      setAppState(next);
      if (!persist) return Promise.resolve();
      return svc.appState.save(next).catch((e) => console.error("保存状态失败", e));
    },
    [svc],
  );
  useEffect(() => {
    let live = true;
    svc.appState
      .load()
      .catch(() => ({ vaults: {} }) as AppState)
      .then((s) => {
        if (!live) return;
        const next = s.account ? s : withDefaultWhenEmpty(s);
        appRef.current = next;
        setAppState(next);
      });
    return () => {
      live = false;
    };
  }, [svc]);
  const account = app?.account ?? null;

  const [storedActive, setStoredActive] = useState<number | null>(() => loadActiveVaultId(st));
  const activeId = app ? effectiveVaultId(!!account, storedActive, (id) => !!app.vaults[String(id)], firstVaultId(app.vaults)) : null;
  const vault = app && activeId !== null ? (app.vaults[String(activeId)] ?? null) : null;
  const vaultRef = useRef<VaultState | null>(null);
  vaultRef.current = vault;
  const root = vault?.localPath ?? "";
  return { app, setAppState, appRef, setApp, account, storedActive, setStoredActive, activeId, vault, vaultRef, root };
}

export type ClientState = ReturnType<typeof useClientState>;
