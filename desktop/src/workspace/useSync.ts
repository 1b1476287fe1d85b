// The one place sync runs start: one run at a time (a request during a run is
// dropped, not queued), the report kept for the status displays, and the
// reactions to an expired session and to a vault that must be linked first.

import { useCallback, useEffect, useRef, useState } from "react";
import { ApiError, type ApiClient } from "../sync/api";
import type { VaultState } from "../sync/state";
import type { VaultIO } from "../sync/vault-io";
import { emptyReport, type SyncMode, type SyncPort, type SyncReport } from "./syncPort";

export interface SyncInputs {
  port: SyncPort;
  client: ApiClient | null;
  /** The live record of the active vault. */
  vault: () => VaultState | null;
  io: VaultIO;
  deviceId: string;
  refresh: () => void;
  persist: (vault: VaultState) => void;
  afterPull: () => void | Promise<void>;
  errText: (e: unknown) => string;
  onUnlinked: () => Promise<boolean>;
  onAuthExpired: () => void;
  isOnline?: () => boolean;
}

export interface SyncHook {
  sync: () => Promise<void>;
  autoSync: () => Promise<void>;
  upload: () => Promise<void>;
  download: () => Promise<void>;
  syncAllowingDeletes: () => Promise<void>;
  syncing: boolean;
  lastReport: SyncReport | null;
  setLastReport: (r: SyncReport | null) => void;
}

function shown(r: SyncReport, auto: boolean): SyncReport {
  // An unreachable server shows as offline only after an automatic run.
  if (auto && r.offline && !r.authExpired && !r.unlinked) return { ...r, errors: [] };
  return r;
}

export function useSync(inputs: SyncInputs): SyncHook {
  const [syncing, setSyncing] = useState(false);
  const [lastReport, setLastReport] = useState<SyncReport | null>(null);
  const [relinkStamp, setRelinkStamp] = useState(0);
  const running = useRef(false);
  const relinking = useRef(false);
  const lastRef = useRef<SyncReport | null>(null);
  const inp = useRef(inputs);
  inp.current = inputs;

  const setReport = useCallback((r: SyncReport | null) => {
    lastRef.current = r;
    setLastReport(r);
  }, []);

  const request = useCallback(
    async (mode: SyncMode, auto: boolean, allowMassDelete = false) => {
      const i = inp.current;
      const vault = i.vault();
      if (!i.client || !vault || !i.deviceId || running.current) return;
      const online = i.isOnline ? i.isOnline() : globalThis.navigator?.onLine !== false;
      if (auto && !online) {
        setReport(emptyReport({ offline: true, authExpired: lastRef.current?.authExpired }));
        return;
      }
      running.current = true;
      setSyncing(true);
      try {
        const report = await i.port.runSync({
          client: i.client,
          vault,
          io: i.io,
          deviceId: i.deviceId,
          root: vault.localPath ?? "",
          mode,
          allowMassDelete,
        });
        i.persist(vault);
        setReport(shown(report, auto));
        if (report.authExpired) i.onAuthExpired();
        if (report.unlinked) {
          if (!relinking.current) {
            relinking.current = true;
            void i.onUnlinked().then(
              (ok) => {
                if (ok) setRelinkStamp((n) => n + 1);
                else relinking.current = false;
              },
              () => (relinking.current = false),
            );
          }
        } else {
          relinking.current = false;
        }
        i.refresh();
        if (mode === "full" || mode === "pull") await i.afterPull();
        i.persist(vault);
      } catch (e) {
        try {
          i.persist(vault);
        } catch {
          // the report below says what went wrong
        }
        const offline = e instanceof ApiError && e.code === "network_error";
        setReport(shown(emptyReport({ errors: [i.errText(e)], offline: offline || undefined }), auto));
      } finally {
        running.current = false;
        setSyncing(false);
      }
    },
    [setReport],
  );

  // A successful relink asks for a full run.
  useEffect(() => {
    if (relinkStamp > 0) void request("full", false);
  }, [relinkStamp, request]);

  return {
    sync: useCallback(() => request("full", false), [request]),
    autoSync: useCallback(() => request("full", true), [request]),
    upload: useCallback(() => request("push", false), [request]),
    download: useCallback(() => request("pull", false), [request]),
    syncAllowingDeletes: useCallback(() => request("full", false, true), [request]),
    syncing,
    lastReport,
    setLastReport: setReport,
  };
}
