// The phone's side services, started once by the root controller: the
// launcher bridge (home-screen shortcuts, widgets, launch actions and ticked
// tasks), which stays off unless the page runs inside the shell on Android,
// and the keyboard tracker, which runs while the phone layout is in use.

import { useEffect, useRef } from "react";
import { openDaily } from "../daily/daily";
import { tickTask } from "../sync/content-index";
import { loadRecent } from "../workspace/recent";
import type { RootExtensionInputs } from "../workspace/root/extensions";
import type { RootServices } from "../workspace/services";
import { trackKeyboardInset } from "../editor/keyboard";
import { LauncherBridge, type LauncherActions, type LauncherInputs } from "./launcher";

// One application per page: the bridge of the mounted root, for the parts
// that have no handle on the root (the registered menu entry, the save
// pipeline's services, the reopen-last-note effect).
let current: LauncherBridge | null = null;
// Notes a launch action is opening right now: until one is open, the last
// note must not be reopened over it.
let launchOpens = 0;
function opening(p: Promise<unknown>): void {
  launchOpens++;
  void p.catch(() => undefined).finally(() => launchOpens--);
}

/** The mounted root's bridge when it is active (Android inside the shell), else null. */
export function activeLauncher(): LauncherBridge | null {
  return current?.enabled ? current : null;
}

/** A home-screen action waits to be carried out: the last note is not reopened over it. */
export function launcherHasPendingAction(): boolean {
  return (current?.hasPendingAction ?? false) || launchOpens > 0;
}

/** The services with the bridge told after each save (besides whatever they already do). */
export function withLauncherServices(svc: RootServices): RootServices {
  const given = svc.notePersisted;
  return {
    ...svc,
    notePersisted: (path, text) => {
      given?.(path, text);
      activeLauncher()?.notePersisted(path, text);
    },
  };
}

/** Moves and renames carry the home-screen cards bound to the old paths along. */
export function remapLauncherBindings(moves: readonly { from: string; to: string }[]): void {
  activeLauncher()?.remapBindings(moves);
}

/** What the root hands its extensions; the keyboard tracker runs only in the phone layout. */
export type MobileBridgeInputs = RootExtensionInputs;

const NONE: readonly never[] = [];

export function useMobileBridges(inputs: MobileBridgeInputs): void {
  const latest = useRef(inputs);
  latest.current = inputs;

  const { mobile } = inputs;
  useEffect(() => (mobile ? trackKeyboardInset(window) : undefined), [mobile]);

  const bridgeRef = useRef<LauncherBridge | null>(null);
  useEffect(() => {
    const b = LauncherBridge.forPage(launcherActions(() => latest.current));
    bridgeRef.current = b;
    current = b;
    // Started after the commit, yet before the vault's listing can finish (the
    // waiting action must hold back the last note): a development double mount
    // must not take the action into a bridge that is stopped at once.
    let cancelled = false;
    if (b.enabled) queueMicrotask(() => cancelled || void b.start());
    return () => {
      cancelled = true;
      b.stop();
      bridgeRef.current = null;
      if (current === b) current = null;
    };
  }, []);

  // Title-follows-heading renames come from the controller itself.
  const { onMoves } = inputs.notes;
  useEffect(() => onMoves((moves) => remapLauncherBindings(moves)), [onMoves]);

  const { vault } = inputs.client;
  const { fileList, filesVersion, contentIndex, indexVersion } = inputs.backend;
  const main = inputs.notes.mainNote;
  const recentRef = useRef<{ at: string; json: string; list: string[] }>({ at: "", json: "[]", list: [] });
  const docsRef = useRef<{ version: number; docs: LauncherInputs["docs"] }>({ version: -1, docs: NONE });
  useEffect(() => {
    const b = bridgeRef.current;
    if (!b?.enabled) return;
    // The recent list is kept by the views in local storage; read it here,
    // after their effects ran, and keep its identity while it is the same.
    // It changes when another note opens or files move, not while typing.
    const at = `${main?.path ?? ""}\n${filesVersion}`;
    if (at !== recentRef.current.at) {
      const recent = loadRecent(latest.current.svc.storage);
      const json = JSON.stringify(recent);
      recentRef.current = json === recentRef.current.json ? { ...recentRef.current, at } : { at, json, list: recent };
    }
    if (docsRef.current.version !== indexVersion) docsRef.current = { version: indexVersion, docs: contentIndex.docs };
    const loaded = !!vault && fileList.loaded;
    b.update({
      vaultId: vault?.id ?? null,
      root: vault?.localPath ?? "",
      notes: loaded ? fileList.files : NONE,
      loaded,
      stamps: loaded ? fileList.mdStamps : NONE,
      recent: recentRef.current.list,
      openPath: main?.path ?? null,
      openText: main?.text ?? "",
      docs: docsRef.current.docs,
      indexReady: contentIndex.ready,
    });
  }, [vault, fileList, filesVersion, contentIndex, indexVersion, main]);
}

function launcherActions(get: () => MobileBridgeInputs): LauncherActions {
  const vaultOf = (id: number) => get().client.appRef.current.vaults[String(id)];
  const root = () => get().client.vaultRef.current?.localPath ?? "";
  return {
    knowsVault: (id) => !!vaultOf(id),
    // Every vault this device holds opens, signed in or not.
    canSwitchVault: (id) => !!vaultOf(id),
    switchVault: (id) => get().notes.switchVault(id),
    createNote: () => opening(get().notes.createNote("")),
    openDaily: () => {
      const { backend, client, notes, runs, toast, dialogs } = get();
      opening(openDaily({
        io: backend.ioRef.current,
        root: client.vaultRef.current ? root() : null,
        notes: () => backend.fileList.files,
        refreshFiles: () => backend.fileList.refresh(),
        openNote: (p) => notes.tabs.open(p, { newTab: true }),
        sync: () => runs.syncHook.sync(),
        prompt: dialogs.prompt,
        toast,
      }));
    },
    openInTab: (path) => opening(get().notes.tabs.open(path, { newTab: true })),
    toast: (text, kind) => get().toast(text, kind),
    // The save pipeline's transform: snapshot, write, index, widgets, sync.
    toggleTask: (path, line, raw) => get().notes.transformNote(path, (text) => tickTask(text, line, raw)),
    readText: (path) => get().backend.ioRef.current.read(root(), path),
    log: (message, error) => console.warn(message, error),
    now: () => Date.now(),
    currentDocs: () => get().backend.contentIndex.docs,
  };
}
