// Where sync runs start: one run at a time (a request during a run is
// dropped), the vault record persisted after each run, the reactions to an
// expired session and to a vault that must be linked, and the automatic
// triggers with their timers. Free of any view framework: a React hook wraps
// it by subscribing to `onChange`.

import { spanned, spanStart, spanEnd } from "./spans";
import { ApiError, type ApiClient } from "./api";
import { emptyReport, type SyncMode, type SyncProgress, type SyncReport } from "./engine";
import { recordChanges, recordUnstored, type VaultState } from "./state";
import type { VaultIO } from "./vault-io";
import type { SyncRunRequest } from "./sync-engine";

export const AUTH_EXPIRED_TEXT = "登录已过期，请重新登录后继续同步";
export const OFFLINE_TEXT = "离线，联网后自动同步";
export const AUTO_SYNC_FIRST_MS = 2000;
/** The first automatic run after a sign-in: the person has just asked to sync. */
export const SIGN_IN_SYNC_MS = 100;
export const AUTO_SYNC_EVERY_MS = 60_000;
/**
 * Files a long transfer handles between the writes of their notes' bases
 * ahead of the run's record: a first sync of a large vault would otherwise
 * write every note's text at its end, when nothing else is left to overlap it.
 */
export const WRITE_AHEAD_EVERY = 500;
export const WRITE_AHEAD_AFTER_MS = 1000;

export function relocatedText(r: SyncReport): string {
  return "库位置变了，已按新位置重新对账：拉取 " + r.pulled + " 篇、推送 " + r.pushed + " 篇；一篇都不会删";
}

export function syncedText(r: SyncReport): string {
  return "已同步 ↑" + r.pushed + " ↓" + r.pulled;
}

/** One run as the scheduler hands it to the engine. */
export type RunRequest = SyncRunRequest;

export interface SyncHookInputs {
  run: (req: RunRequest) => Promise<SyncReport>;
  client: () => ApiClient | null;
  vault: () => VaultState | null;
  io: () => VaultIO;
  deviceId: () => string;
  refresh: () => void | Promise<void>;
  persist: (vault: VaultState) => void | Promise<void>;
  /**
   * Stores the bases of the notes a run has written so far, ahead of the
   * record persisted at its end (the end then writes only what is left).
   */
  writeAhead?: (vault: VaultState) => Promise<void>;
  afterPull: () => void | Promise<void>;
  errText: (e: unknown) => string;
  onUnlinked: () => Promise<boolean>;
  onAuthExpired: () => void;
  isOnline?: () => boolean;
  /** Told as a run's long transfers advance, and null when the run ends. */
  onProgress?: (p: SyncProgress | null) => void;
  /** Told of each note text a run's pull wrote, with the back-end and root it wrote through. */
  onNoteWritten?: (io: VaultIO, root: string, path: string, text: string) => void;
  /** Told of each file a run's pull wrote (its stamp where the back-end tells it), with the back-end and root. */
  onFileWritten?: (io: VaultIO, root: string, path: string, size: number, stamp: { mtime: number; size: number } | null) => void;
  /** Told of each note text a run's push read, at the stamp the run listed it with. */
  onNoteRead?: (io: VaultIO, root: string, path: string, text: string, stamp: { mtime: number; size: number }) => void;
  /**
   * Runs a whole run of the vault (from its start to its record stored)
   * apart from every other run of that vault, in any tab of the profile.
   */
  exclusive?: <T>(vault: VaultState, run: () => Promise<T>) => Promise<T>;
}

/** An unreachable server shows as offline only after an automatic run. */
function shown(r: SyncReport, auto: boolean): SyncReport {
  if (auto && r.offline && !r.authExpired && !r.unlinked) return { ...r, errors: [] };
  return r;
}

export class SyncScheduler {
  syncing = false;
  lastReport: SyncReport | null = null;
  private running = false;
  private relinking = false;
  private relinkPending = false;
  /** A save fell into the running run: one more run follows it. */
  private again = false;
  /** ... and that save named no paths: the run that follows scans the vault. */
  private againFull = false;
  /** An import's upload fell into the running run: a push run follows it. */
  private againPush = false;
  /**
   * Per vault (id and folder), the paths the app wrote that no run has
   * pushed yet. Kept in memory only: whatever a closed page leaves here is
   * found by the full scan of the next start.
   */
  private dirty = new Map<string, Set<string>>();
  private listeners = new Set<() => void>();

  constructor(private readonly inp: SyncHookInputs) {}

  onChange(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private notify() {
    for (const fn of this.listeners) fn();
  }

  setLastReport(r: SyncReport | null) {
    this.lastReport = r;
    this.notify();
  }

  sync = () => this.request("full", false);
  autoSync = () => this.request("full", true);
  upload = () => this.request("push", false);
  download = () => this.request("pull", false);
  syncAllowingDeletes = () => this.request("full", false, true);
  /**
   * A run after a save. Given the paths the save wrote, the run pushes just
   * those (and pulls): scanning a large vault costs seconds in a browser,
   * and external changes are left to the scans of the other triggers.
   * Without paths it is a full run. Unlike the other triggers it is not lost
   * when it falls into a run (which may have read the note before the save):
   * one further run follows that run, however many saves fell into it, so
   * the edit reaches the server at once rather than at the next trigger.
   */
  syncAfterSave = (paths?: readonly string[]) => this.request("full", false, false, true, paths ?? null);
  /**
   * The push run after an import. Like a save's run it is not lost when it
   * falls into a run (one that may have scanned the vault halfway through the
   * import): a push run follows that run, so the status shows a sync until
   * every imported note is up, never "已同步" with most of them still here.
   */
  uploadAfterImport = () => this.request("push", false, false, true);

  /**
   * Resolves once no run is under way and none is due to follow one (a save
   * that fell into a run): the window's close waits on it for the push of
   * its last saves. Checked on a timer, so a follow-up run that starts as
   * the last one ends is seen.
   */
  whenIdle(): Promise<void> {
    return new Promise((resolve) => {
      const check = () => {
        if (this.running || this.again || this.againFull || this.relinkPending) setTimeout(check, 50);
        else resolve();
      };
      setTimeout(check, 0);
    });
  }

  /** Paths written in the active vault and not yet pushed (tests, status). */
  dirtyPaths(): string[] {
    const v = this.inp.vault();
    return v ? [...(this.dirty.get(dirtyKey(v)) ?? [])] : [];
  }

  private markDirty(key: string, paths: Iterable<string>) {
    let set = this.dirty.get(key);
    if (!set) this.dirty.set(key, (set = new Set()));
    for (const p of paths) set.add(p);
    if (set.size === 0) this.dirty.delete(key);
  }

  async request(mode: SyncMode, auto: boolean, allowMassDelete = false, followUp = false, written: readonly string[] | null = null): Promise<void> {
    const i = this.inp;
    const client = i.client();
    const vault = i.vault();
    const deviceId = i.deviceId();
    // Without a client nothing is pushed, and the next sign-in starts with a full scan.
    if (!client || !vault || !deviceId) return;
    const key = dirtyKey(vault);
    if (written) this.markDirty(key, written);
    if (this.running) {
      if (followUp && mode === "push") this.againPush = true;
      else if (followUp) {
        this.again = true;
        if (!written) this.againFull = true;
      }
      return;
    }
    // A targeted run takes the vault's dirty paths; an empty set means a full run.
    let only: string[] | undefined;
    if (written && mode === "full") {
      const set = this.dirty.get(key);
      if (set && set.size > 0) {
        only = [...set];
        this.dirty.delete(key);
      }
    }
    const online = i.isOnline ? i.isOnline() : (globalThis as { navigator?: { onLine?: boolean } }).navigator?.onLine !== false;
    if (auto && !online) {
      this.setLastReport(emptyReport({ offline: true, authExpired: this.lastReport?.authExpired }));
      return;
    }
    // Set before the first await, so no second run can start.
    this.running = true;
    this.syncing = true;
    this.notify();
    const io = i.io();
    const wrote = { any: false };
    // Changes marked before the vault's lock: a catch-up with another tab's run, taken under it, counts as a change.
    const marked = recordChanges(vault);
    const alone = i.exclusive ?? (<T>(_v: VaultState, run: () => Promise<T>) => run());
    try {
      await alone(vault, () => this.runOnce(mode, auto, allowMassDelete, vault, client, deviceId, io, key, only, wrote, marked)).catch((e: unknown) => {
        // The run never started (the lock could not be had): its paths stay to push.
        if (only) this.markDirty(key, only);
        this.setLastReport(shown(emptyReport({ errors: [i.errText(e)] }), auto));
      });
    } finally {
      this.running = false;
      this.syncing = false;
      i.onProgress?.(null);
      this.notify();
      // A full run pushes everything: it stands for a waiting push run too.
      if (this.relinkPending || this.againFull || (this.again && this.againPush)) {
        this.relinkPending = this.again = this.againFull = this.againPush = false;
        void this.request("full", false);
      } else if (this.again) {
        this.again = false;
        void this.request("full", false, false, false, []);
      } else if (this.againPush) {
        this.againPush = false;
        void this.request("push", false);
      }
    }
  }

  private async runOnce(
    mode: SyncMode,
    auto: boolean,
    allowMassDelete: boolean,
    vault: VaultState,
    client: ApiClient,
    deviceId: string,
    io: VaultIO,
    key: string,
    only: string[] | undefined,
    wrote: { any: boolean },
    marked: number,
  ): Promise<void> {
    const i = this.inp;
    const tRun = spanStart();
    // One write ahead at a time; each takes every base recorded since the
    // last (notes a download wrote, or an upload's notes the server took).
    // A second on, fewer files do too: the attachments that end a download
    // record no base, and the notes before them should not wait for the end.
    const ahead = { phase: "", at: 0, when: Date.now(), busy: false };
    const writeAhead = (p: SyncProgress) => {
      if (p.phase !== ahead.phase) {
        ahead.phase = p.phase;
        ahead.at = 0;
      }
      if (!i.writeAhead || ahead.busy || p.done <= ahead.at) return;
      const now = Date.now();
      if (p.done - ahead.at < WRITE_AHEAD_EVERY && now - ahead.when < WRITE_AHEAD_AFTER_MS) return;
      ahead.at = p.done;
      ahead.when = now;
      ahead.busy = true;
      // A failed write ahead is made good by the save at the run's end.
      void spanned("sync.writeAhead", () => i.writeAhead!(vault))
        .catch(() => undefined)
        .finally(() => (ahead.busy = false));
    };
    try {
      const report = await i.run({
        client,
        vault,
        io: noticingWrites(io, wrote),
        deviceId,
        root: vault.localPath ?? "",
        mode,
        allowMassDelete,
        ...(only ? { only } : {}),
        onProgress: (p) => {
          i.onProgress?.(p);
          writeAhead(p);
        },
        checkpoint: () => i.persist(vault),
        onNoteWritten: (r, path, text) => i.onNoteWritten?.(io, r, path, text),
        ...(i.onFileWritten ? { onFileWritten: (r: string, path: string, size: number, stamp: { mtime: number; size: number } | null) => i.onFileWritten!(io, r, path, size, stamp) } : {}),
        onNoteRead: (r, path, text, stamp) => i.onNoteRead?.(io, r, path, text, stamp),
      });
      spanEnd("sync.run", tRun);
      // Paths the run did not settle stay dirty (all of them when the push did not run).
      if (only) this.markDirty(key, report.unsettled ?? only);
      // A run that left the record as the last store of it found it stores
      // nothing: at 10,000 notes a store costs an idle run most of its time.
      // The engine says so only when it marked no change of the record.
      const untouched = () => report.recordUnchanged === true && recordChanges(vault) === marked && !recordUnstored(vault);
      if (!untouched()) await spanned("sync.persist", () => i.persist(vault));
      this.setLastReport(shown(report, auto));
      if (report.authExpired) i.onAuthExpired();
      if (report.unlinked) {
        if (!this.relinking) {
          this.relinking = true;
          void i.onUnlinked().then(
            (ok) => {
              if (!ok) this.relinking = false;
              // The run that asked for the link may still be finishing: its full run follows it.
              else if (this.running) this.relinkPending = true;
              else void this.request("full", false);
            },
            () => (this.relinking = false),
          );
        }
      } else {
        this.relinking = false;
      }
      // A run that changed no file leaves the listing as it was: listing
      // again would walk a large vault for nothing (and a run that starts
      // meanwhile would wait for that walk before its own).
      const refreshed = wrote.any || !!report.relocated || !!report.unlinked || report.errors.length > 0;
      if (refreshed) await spanned("sync.refresh", () => i.refresh());
      if (mode === "full" || mode === "pull") await spanned("sync.afterPull", () => i.afterPull());
      // Stored once more only after a refresh, and only for a run that
      // changed the record: re-reading the open notes leaves the record
      // alone, and each store of a 10,000-note record compares every base
      // and writes the whole record again, which was most of an idle run's
      // page time.
      if (refreshed && !untouched()) await i.persist(vault);
    } catch (e) {
      if (only) this.markDirty(key, only);
      try {
        await i.persist(vault);
      } catch {
        // the report below says what went wrong
      }
      const offline = e instanceof ApiError && e.code === "network_error";
      this.setLastReport(shown(emptyReport({ errors: [i.errText(e)], offline: offline || undefined }), auto));
    }
  }
}

const WRITES = new Set<string>(["write", "writeBinary", "remove", "writeParts", "writeStamped", "writeBinaryStamped", "rename"]);

/** `io` as the run sees it, with `wrote.any` set once a call that changes a file is made. */
export function noticingWrites(io: VaultIO, wrote: { any: boolean }): VaultIO {
  // Each method wrapped once: a run calls the reads thousands of times.
  const wrapped = new Map<PropertyKey, unknown>();
  return new Proxy(io, {
    get(target, name, receiver) {
      const value: unknown = Reflect.get(target, name, receiver);
      if (typeof value !== "function") return value;
      let w = wrapped.get(name);
      if (w === undefined) {
        const fn = value as (...a: unknown[]) => unknown;
        const writes = typeof name === "string" && WRITES.has(name);
        w = writes
          ? (...args: unknown[]) => {
              wrote.any = true;
              return fn.apply(target, args);
            }
          : fn.bind(target);
        wrapped.set(name, w);
      }
      return w;
    },
  });
}

function dirtyKey(v: VaultState): string {
  return v.id + "\u0000" + (v.localPath ?? "");
}

/** What the automatic triggers need of the page. */
export interface TriggerEnv {
  visible: () => boolean;
  /** Adds a listener for "focus", "visibilitychange" or "online"; gives its removal. */
  listen: (event: "focus" | "visibilitychange" | "online", fn: () => void) => () => void;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (t: unknown) => void;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (t: unknown) => void;
}

export function browserTriggerEnv(): TriggerEnv {
  const doc = (globalThis as { document?: Document }).document;
  const win = globalThis as unknown as Window;
  return {
    visible: () => !doc || doc.visibilityState !== "hidden",
    listen: (event, fn) => {
      const target: EventTarget = event === "visibilitychange" && doc ? doc : win;
      target.addEventListener(event, fn);
      return () => target.removeEventListener(event, fn);
    },
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (t) => clearInterval(t as ReturnType<typeof setInterval>),
  };
}

/**
 * The automatic triggers: one run 2 s after they start, one on focus, on the
 * page becoming visible and on the network coming back, and one every 60 s
 * while the page is visible. The owner starts them when a client exists,
 * automatic sync is on and the session has not expired, and stops them when
 * any of that (or the client, vault, back-end or device) changes.
 */
export class AutoSyncTriggers {
  private stops: (() => void)[] = [];

  constructor(
    private readonly autoSync: () => void,
    private readonly env: TriggerEnv = browserTriggerEnv(),
    /** The wait before the first run: a page that just opened settles first. */
    private readonly firstDelay = AUTO_SYNC_FIRST_MS,
  ) {}

  get active(): boolean {
    return this.stops.length > 0;
  }

  start() {
    if (this.active) return;
    const e = this.env;
    const first = e.setTimeout(() => this.autoSync(), this.firstDelay);
    this.stops.push(() => e.clearTimeout(first));
    const every = e.setInterval(() => {
      if (e.visible()) this.autoSync();
    }, AUTO_SYNC_EVERY_MS);
    this.stops.push(() => e.clearInterval(every));
    const whenVisible = () => {
      if (e.visible()) this.autoSync();
    };
    this.stops.push(e.listen("focus", whenVisible));
    this.stops.push(e.listen("visibilitychange", whenVisible));
    this.stops.push(e.listen("online", () => this.autoSync()));
  }

  stop() {
    for (const s of this.stops.splice(0)) s();
  }
}
