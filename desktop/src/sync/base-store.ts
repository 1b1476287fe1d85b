// The per-note bases of the sync state kept apart from the local-storage
// record: 10,000 notes of 2 KiB make a record of about 20 million characters,
// far beyond what local storage holds (about 5 million). The record keeps
// versions, tombstones and the cursor; the bases live in IndexedDB, one entry
// per note, and a save writes only the bases that changed since the last.
//
// Order of writes: bases first, then the record. A page closed in between
// leaves bases newer than the record's versions; the engine then finds the
// note equal to its base (nothing pushed) and takes the server's change, whose
// text it already holds, without any copy. The other way round cannot happen.

import { AppStateStore, copySyncMaps, markRecordStored, recordChanges, type Account, type AppState, type VaultState } from "./state";
import { isTextNotePath } from "./vault-io";
import type { TokenPair } from "./api";
import { done, req } from "./idb";

export interface BaseStore {
  /** Every stored base of a vault. */
  all(vaultId: number): Promise<Record<string, string>>;
  /** The stored bases of these paths of a vault (a path without one is left out). */
  some(vaultId: number, paths: readonly string[]): Promise<Record<string, string>>;
  /** Writes and removes bases of a vault; each base is written whole or not at all. */
  apply(vaultId: number, puts: [string, string][], removes: string[]): Promise<void>;
  clearVault(vaultId: number): Promise<void>;
}

export class MemoryBaseStore implements BaseStore {
  private data = new Map<number, Map<string, string>>();
  writes = 0;
  fail = false;

  get size(): number {
    let n = 0;
    for (const m of this.data.values()) n += m.size;
    return n;
  }

  async all(vaultId: number) {
    return Object.fromEntries(this.data.get(vaultId) ?? []);
  }

  async some(vaultId: number, paths: readonly string[]) {
    const m = this.data.get(vaultId);
    const out: Record<string, string> = {};
    for (const p of paths) {
      const t = m?.get(p);
      if (t !== undefined) out[p] = t;
    }
    return out;
  }

  async apply(vaultId: number, puts: [string, string][], removes: string[]) {
    if (this.fail) throw new Error("base store unavailable");
    let m = this.data.get(vaultId);
    if (!m) this.data.set(vaultId, (m = new Map()));
    for (const [p, t] of puts) m.set(p, t);
    for (const p of removes) m.delete(p);
    this.writes += puts.length + removes.length;
  }

  async clearVault(vaultId: number) {
    this.data.delete(vaultId);
  }
}

const DB_NAME = "pelnik-sync-bases";
const STORE = "bases";

// A vault's first sync saves the text of every note at once, and its
// start reads them all back. In one transaction the browser's storage
// process would hold all of it at once (77 MB of notes cost it about 100 MB
// more), so both go a bounded slice at a time.
const BASES_PER_TRANSACTION = 500;
const CHARS_PER_TRANSACTION = 4 << 20;

/** Bases in IndexedDB, keyed [vault id, path]. */
export class IndexedDbBaseStore implements BaseStore {
  private db: Promise<IDBDatabase> | null = null;

  constructor(private readonly factory: IDBFactory | undefined = (globalThis as { indexedDB?: IDBFactory }).indexedDB) {}

  private open(): Promise<IDBDatabase> {
    if (!this.db) {
      const f = this.factory;
      if (!f) return Promise.reject(new Error("IndexedDB 不可用"));
      const r = f.open(DB_NAME, 1);
      r.onupgradeneeded = () => {
        if (!r.result.objectStoreNames.contains(STORE)) r.result.createObjectStore(STORE);
      };
      this.db = req(r);
      this.db.catch(() => (this.db = null));
    }
    return this.db;
  }

  async all(vaultId: number): Promise<Record<string, string>> {
    const db = await this.open();
    const out: Record<string, string> = {};
    const upper: IDBValidKey = [vaultId, "\uffff\uffff"];
    // A page at a time: each base is read whole, and the record was loaded
    // first, so a save from another tab between pages only gives bases newer
    // than that record, which the engine takes as it takes a page closed
    // between a save's bases and its record.
    let range = IDBKeyRange.bound([vaultId, ""], upper);
    for (;;) {
      const store = db.transaction(STORE, "readonly").objectStore(STORE);
      const [keys, values] = await Promise.all([req(store.getAllKeys(range, BASES_PER_TRANSACTION)), req(store.getAll(range, BASES_PER_TRANSACTION))]);
      keys.forEach((k, i) => {
        const path = (k as [number, string])[1];
        if (typeof values[i] === "string") out[path] = values[i] as string;
      });
      if (keys.length < BASES_PER_TRANSACTION) return out;
      range = IDBKeyRange.bound(keys[keys.length - 1], upper, true);
    }
  }

  async some(vaultId: number, paths: readonly string[]): Promise<Record<string, string>> {
    const out: Record<string, string> = {};
    if (paths.length === 0) return out;
    const db = await this.open();
    for (let at = 0; at < paths.length; at += BASES_PER_TRANSACTION) {
      const slice = paths.slice(at, at + BASES_PER_TRANSACTION);
      const store = db.transaction(STORE, "readonly").objectStore(STORE);
      const values = await Promise.all(slice.map((p) => req(store.get([vaultId, p]))));
      slice.forEach((p, i) => {
        if (typeof values[i] === "string") out[p] = values[i] as string;
      });
    }
    return out;
  }

  /**
   * Writes and removes bases of a vault in transactions of bounded size:
   * each base is written whole or not at all, and the record is written after
   * all of them (see the order of writes above), so stopping part way leaves
   * only bases newer than the record.
   */
  async apply(vaultId: number, puts: [string, string][], removes: string[]): Promise<void> {
    if (puts.length === 0 && removes.length === 0) return;
    const db = await this.open();
    let at = 0;
    let gone = 0;
    while (at < puts.length || gone < removes.length) {
      const tx = db.transaction(STORE, "readwrite");
      const store = tx.objectStore(STORE);
      let n = 0;
      let chars = 0;
      while (at < puts.length && n < BASES_PER_TRANSACTION && (n === 0 || chars + puts[at][1].length <= CHARS_PER_TRANSACTION)) {
        const [p, t] = puts[at++];
        store.put(t, [vaultId, p]);
        chars += t.length;
        n++;
      }
      while (at >= puts.length && gone < removes.length && n < BASES_PER_TRANSACTION) {
        store.delete([vaultId, removes[gone++]]);
        n++;
      }
      await done(tx);
    }
  }

  async clearVault(vaultId: number): Promise<void> {
    const db = await this.open();
    const tx = db.transaction(STORE, "readwrite");
    tx.objectStore(STORE).delete(IDBKeyRange.bound([vaultId, ""], [vaultId, "\uffff\uffff"]));
    await done(tx);
  }
}

/** Whether the record holds a version of `path` that is not a deletion. */
function hasLiveVersion(v: VaultState, path: string): boolean {
  if (!Object.prototype.hasOwnProperty.call(v.versions, path)) return false;
  return v.tombstones?.[path] !== v.versions[path];
}

/** The application state store with the bases kept in a `BaseStore`. */
export class SplitStateStore {
  /** vault id → the bases the base store holds, as far as this page knows. */
  private stored = new Map<number, Map<string, string>>();
  /**
   * vault id → the bases once every save asked so far has landed: each save
   * finds its changes against this, when it is asked, in one pass over the
   * vault's bases. A sync run saves the record several times and a vault
   * holds 10,000 bases: copying them all per save, and comparing the copies
   * later, cost a loaded page a third of a second per save.
   */
  private queued = new Map<number, Map<string, string>>();
  /**
   * vault id → bases written ahead of the record (during a run), asked and
   * not landed yet: the next write-ahead leaves them out.
   */
  private ahead = new Map<number, Map<string, string>>();
  /** Bumped when a save fails part way: the saves asked before it learned of that failure give up too. */
  private generation = 0;
  private chain: Promise<void> = Promise.resolve();

  constructor(
    readonly inner: AppStateStore = new AppStateStore(),
    readonly bases: BaseStore = new IndexedDbBaseStore(),
  ) {}

  async load(): Promise<AppState> {
    await this.chain;
    const st = await this.inner.load();
    this.queued.clear();
    // Every vault's bases at once: the page shows nothing before they are in,
    // and one read after another cost a round trip to the database per vault.
    const vaults = Object.values(st.vaults);
    const all = await Promise.all(vaults.map((v) => this.bases.all(v.id)));
    vaults.forEach((v, i) => {
      const stored = all[i];
      this.stored.set(v.id, new Map(Object.entries(stored)));
      // A base the record gives no live version was written ahead of a record
      // that never came (a run stopped part way): the record stands as if it
      // had never been written, and the next save removes it.
      const live: Record<string, string> = {};
      for (const path in stored) if (hasLiveVersion(v, path)) live[path] = stored[path];
      // A record written before the bases moved out still carries them; they win until the next save moves them.
      v.bases = { ...live, ...v.bases };
    });
    return st;
  }

  save(state: AppState): Promise<void> {
    // The changes are taken now, as the inner store takes the record: later changes wait for their own save.
    const jobs: { id: number; puts: [string, string][]; removes: string[] }[] = [];
    const live = new Set<number>();
    for (const v of Object.values(state.vaults ?? {})) {
      live.add(v.id);
      let q = this.queued.get(v.id);
      if (!q) this.queued.set(v.id, (q = new Map(this.stored.get(v.id) ?? [])));
      const puts: [string, string][] = [];
      let n = 0;
      for (const path in v.bases) {
        if (!Object.prototype.hasOwnProperty.call(v.bases, path)) continue;
        n++;
        const t = v.bases[path];
        if (q.get(path) !== t) {
          puts.push([path, t]);
          q.set(path, t);
        }
      }
      const removes: string[] = [];
      // Every base of the vault is in `q` by now: more there means some went.
      if (q.size !== n) for (const path of q.keys()) if (!Object.prototype.hasOwnProperty.call(v.bases, path)) removes.push(path);
      for (const path of removes) q.delete(path);
      jobs.push({ id: v.id, puts, removes });
    }
    for (const id of [...this.queued.keys()]) if (!live.has(id)) this.queued.delete(id);
    const record: AppState = { ...state, vaults: {} };
    const made: [VaultState, number][] = [];
    for (const [k, v] of Object.entries(state.vaults ?? {})) {
      record.vaults[k] = { ...v, bases: {} };
      made.push([v, recordChanges(v)]);
    }
    const generation = this.generation;
    const p = this.chain.then(async () => {
      // A save asked before this one failed: what it was to write is not
      // stored, and this save's changes were taken as if it were.
      if (generation !== this.generation) throw new Error("前一次保存失败，这次保存未写入");
      try {
        for (const job of jobs) {
          let m = this.stored.get(job.id);
          if (!m) this.stored.set(job.id, (m = new Map()));
          // What a write ahead of this save already stored is not written again.
          const held = m;
          const puts = held.size > 0 ? job.puts.filter(([path, t]) => held.get(path) !== t) : job.puts;
          await this.bases.apply(job.id, puts, job.removes);
          for (const [path, t] of job.puts) m.set(path, t);
          for (const path of job.removes) m.delete(path);
        }
        for (const id of [...this.stored.keys()]) {
          if (live.has(id)) continue;
          await this.bases.clearVault(id);
          this.stored.delete(id);
        }
      } catch (e) {
        // The next save compares with what is known to be stored.
        this.generation++;
        this.queued.clear();
        throw e;
      }
      await this.inner.save(record);
      for (const [v, n] of made) markRecordStored(v, n);
    });
    this.chain = p.catch(() => undefined);
    return p;
  }

  /**
   * Writes the bases of `v` that changed since they were last stored, ahead
   * of the record that will name their versions, so that the save ending a
   * long run writes only what is left. The caller passes bases only once
   * their files are written: a run stopped part way then leaves bases newer
   * than the record's versions (taken as a save stopped between its bases
   * and its record is), or bases of paths the record does not know, which
   * the next load passes over. Nothing is removed here; removals wait for
   * the save. A failure costs only the writing of these bases at that save.
   */
  writeAhead(v: VaultState): Promise<void> {
    let m = this.stored.get(v.id);
    if (!m) this.stored.set(v.id, (m = new Map()));
    const stored = m;
    let inFlight = this.ahead.get(v.id);
    if (!inFlight) this.ahead.set(v.id, (inFlight = new Map()));
    const asked = inFlight;
    const puts: [string, string][] = [];
    for (const path in v.bases) {
      if (!Object.prototype.hasOwnProperty.call(v.bases, path)) continue;
      const t = v.bases[path];
      if ((asked.get(path) ?? stored.get(path)) === t) continue;
      puts.push([path, t]);
      asked.set(path, t);
    }
    if (puts.length === 0) return this.chain;
    const p = this.chain.then(async () => {
      try {
        await this.bases.apply(v.id, puts, []);
        // A vault removed meanwhile has no stored bases to keep track of.
        if (this.stored.get(v.id) === stored) for (const [path, t] of puts) stored.set(path, t);
      } finally {
        for (const [path, t] of puts) if (asked.get(path) === t) asked.delete(path);
      }
    });
    this.chain = p.catch(() => undefined);
    return p;
  }

  /**
   * Brings `live` up to the stored record of its vault where another tab of
   * the profile synced it further since this tab read it (a higher cursor,
   * same server vault and place): its sync state is taken whole, the bases of
   * the notes whose version moved read from the base store. Gives whether it
   * did. Runs of one vault never overlap across tabs (the caller holds the
   * vault's lock), so the stored state is a whole run's.
   */
  async catchUp(live: VaultState): Promise<boolean> {
    await this.chain;
    const stored = this.inner.storedVaultAhead(live);
    if (!stored) return false;
    const bases: Record<string, string> = {};
    const read: string[] = [];
    for (const [path, version] of Object.entries(stored.versions)) {
      if (!isTextNotePath(path) || stored.tombstones?.[path] === version) continue;
      if (Object.prototype.hasOwnProperty.call(stored.bases, path)) bases[path] = stored.bases[path];
      else if (live.versions[path] === version && Object.prototype.hasOwnProperty.call(live.bases, path)) bases[path] = live.bases[path];
      else read.push(path);
    }
    Object.assign(bases, await this.bases.some(live.id, read));
    copySyncMaps(live, { ...stored, bases });
    // What the base store holds now: the next save writes only what changes after.
    this.stored.set(live.id, new Map(Object.entries(bases)));
    this.queued.delete(live.id);
    return true;
  }

  /** The stored account alone (another tab may have rotated its pair or signed it out). */
  readSession(): Promise<Account | null> {
    return this.chain.then(() => this.inner.readSession());
  }

  /** Stores a pair this page got from a refresh; false when that account is no longer stored. */
  storeTokens(serverUrl: string, userId: number, pair: TokenPair): Promise<boolean> {
    return this.chain.then(() => this.inner.storeTokens(serverUrl, userId, pair));
  }

  /** Signs out: the account leaves the stored record; the bases stay with their vaults. */
  clearAccount(): Promise<void> {
    const p = this.chain.then(() => this.inner.clearAccount());
    this.chain = p.catch(() => undefined);
    return p;
  }
}
