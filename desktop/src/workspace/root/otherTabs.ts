// What the other tabs of this profile tell: files of the shared private
// storage they wrote, removed or renamed, and the session's token pair they
// rotated or cleared. The open notes follow (a note changed there is read
// again unless this tab has typing waiting to be saved, which then merges
// with it; a renamed note moves with its tabs and any pending save), the
// file list is read again, and the client takes the stored pair; a sign-in
// or sign-out there signs this tab in or out.
// In: services, client state, back-end, the open notes, the sync runs and
// the account view. Out: nothing.

import { useEffect, useRef } from "react";
import { onTabMessage, type TabEnvelope, type TabFileChange } from "../../sync/tab-channel";
import { TabPostingIO } from "../../sync/tab-io";
import { tabRootName } from "../../sync/opfs";
import { STATE_KEY } from "../../sync/state";
import { isInternalPath } from "../../sync/vault-io";
import type { RootServices } from "../services";
import type { ClientState } from "./clientState";
import type { VaultBackend } from "./backend";
import type { Notes } from "./notes";
import type { SyncRuns } from "./syncRuns";

/** Changes heard within this time make one reading of the listing. */
const LISTING_SETTLE_MS = 150;
const CACHE_DIR = ".larko/cache/";

export interface OtherTabsInputs {
  svc: RootServices;
  client: ClientState;
  backend: VaultBackend;
  notes: Notes;
  runs: SyncRuns;
  dropAccountView: () => void;
  /** Takes the account another tab signed in to. */
  adoptStoredSignIn: () => Promise<void>;
}

export function useOtherTabs({ svc, client: cs, backend: be, notes, runs, dropAccountView, adoptStoredSignIn }: OtherTabsInputs) {
  const inputs = useRef({ svc, cs, be, notes, runs, dropAccountView, adoptStoredSignIn });
  inputs.current = { svc, cs, be, notes, runs, dropAccountView, adoptStoredSignIn };

  useEffect(() => {
    // One reading of the listing at a time, and one more after it when
    // changes came in meanwhile (a pull in the other tab posts many).
    let listingTimer: ReturnType<typeof setTimeout> | null = null;
    let listing = false;
    let again = false;
    const refreshListing = () => {
      if (listing) {
        again = true;
        return;
      }
      if (listingTimer) return;
      listingTimer = setTimeout(() => {
        listingTimer = null;
        listing = true;
        void inputs.current.be.fileList
          .refresh()
          .catch(() => undefined)
          .finally(() => {
            listing = false;
            if (again) {
              again = false;
              refreshListing();
            }
          });
      }, LISTING_SETTLE_MS);
    };

    const filesChanged = (root: string, changes: TabFileChange[]) => {
      const { cs, be, notes } = inputs.current;
      const v = cs.vaultRef.current;
      // Only the private storage this tab shows is shared with the sender.
      if (!v || ((v.localPath ?? "") !== root && tabRootName(v) !== root) || !(be.ioRef.current instanceof TabPostingIO)) return;
      const open = () => [notes.mainRef.current?.path, notes.splitRef.current?.path];
      let reread = false;
      const gone: string[] = [];
      for (const c of changes) {
        if (c.op === "rename" && !isInternalPath(c.to)) {
          // The note lives at its new path now: editors, tabs and a save
          // still waiting for the old path all go there.
          notes.followRename(c.path, c.to);
          if (open().includes(c.to)) reread = true;
        } else if (c.op === "write") {
          if (open().includes(c.path)) reread = true;
        } else {
          // Removed, or moved into the trash or the app's own folder.
          gone.push(c.path);
        }
      }
      if (gone.length > 0) {
        // An open note removed there closes here, unless typing waits for
        // its save: that save brings the note back rather than losing keys.
        const set = new Set(gone.filter((p) => !notes.saveTimers.current.has(p)));
        if (set.size > 0) notes.forgetPaths((p) => set.has(p));
      }
      if (reread) void notes.refreshOpenNotes(false);
      // The other tab's cache of the note texts lists nothing the views show.
      if (changes.some((c) => !c.path.startsWith(CACHE_DIR) || (c.op === "rename" && !c.to.startsWith(CACHE_DIR)))) refreshListing();
    };

    // One reading of the stored session at a time, in the order told.
    let sessionChain: Promise<void> = Promise.resolve();
    const sessionChanged = async () => {
      const { svc, cs, runs, dropAccountView, adoptStoredSignIn } = inputs.current;
      if (!svc.appState.readSession) return;
      const stored = await svc.appState.readSession().catch(() => undefined);
      if (stored === undefined) return;
      const now = cs.appRef.current.account;
      if (!stored) {
        // Signed out there: this tab's view of the account ends as well.
        if (now) dropAccountView();
        return;
      }
      if (!now || now.serverUrl !== stored.serverUrl || now.userId !== stored.userId || now.deviceId !== stored.deviceId) {
        // Signed in there (this tab was out, its session had run out, or it
        // held another account): this tab takes that session.
        await adoptStoredSignIn();
        return;
      }
      const { tokens } = stored;
      if (tokens.refresh === now.tokens.refresh && tokens.access === now.tokens.access) return;
      // The pair another tab rotated: the next request and refresh use it,
      // and a session this tab saw run out lives again.
      runs.client?.adoptTokens(tokens);
      if (runs.expired) {
        runs.expiredNoticed.current = false;
        runs.setExpired(false);
      }
      void cs.setApp({ ...cs.appRef.current, account: { ...now, tokens: { ...tokens } } });
    };

    const readSessionAgain = () => {
      sessionChain = sessionChain.then(sessionChanged).catch((e) => console.error(e));
    };
    const stop = onTabMessage((msg: TabEnvelope) => {
      if (msg.type === "vault-files") filesChanged(msg.root, msg.changes);
      else if (msg.type === "session") readSessionAgain();
    });
    // The message may come before this page's copy of local storage holds
    // what the other tab stored (the browser hands the two over apart): the
    // stored record is read again once that copy changes.
    const win = globalThis as { addEventListener?: Window["addEventListener"]; removeEventListener?: Window["removeEventListener"] };
    const onStorage = (e: StorageEvent) => {
      if (e.key === STATE_KEY || e.key === null) readSessionAgain();
    };
    win.addEventListener?.("storage", onStorage);
    return () => {
      stop();
      win.removeEventListener?.("storage", onStorage);
      if (listingTimer) clearTimeout(listingTimer);
    };
  }, []);
}
