// Where the tabs of a profile moved the files of their shared vaults. A tab
// hears of a rename made in another tab through the tab channel, but a save
// of its own may come first: it takes the path's lock right after the other
// tab let go of it, finds its note gone, and must not write it back under
// the old name. The move is recorded here before the renaming tab lets go
// of the path's lock, in IndexedDB, which every tab reads consistently, so
// such a save finds where its note went.
//
// Without IndexedDB (tests in Node) a map of this page stands in.

import { done, req } from "./idb";

const DB_NAME = "pelnik-moves";
const STORE = "moves";
/** Records older than this are dropped when the log is opened: no save waits that long. */
const KEEP_MS = 30 * 24 * 3600 * 1000;

interface MoveRecord {
  to: string;
  at: number;
}

export interface MoveLog {
  /** `from` of the vault at `root` now lives at `to`; resolves once every tab can read it. */
  record(root: string, from: string, to: string): Promise<void>;
  /** Where the last recorded move of `path` took it, or null. */
  movedTo(root: string, path: string): Promise<string | null>;
}

export class MemoryMoveLog implements MoveLog {
  private moves = new Map<string, string>();
  async record(root: string, from: string, to: string): Promise<void> {
    this.moves.set(root + "\u0000" + from, to);
    // A file lives at `to` now: an older move away from there no longer says where it is.
    this.moves.delete(root + "\u0000" + to);
  }
  async movedTo(root: string, path: string): Promise<string | null> {
    return this.moves.get(root + "\u0000" + path) ?? null;
  }
}

export class IndexedDbMoveLog implements MoveLog {
  private db: Promise<IDBDatabase> | null = null;

  constructor(
    private readonly factory: IDBFactory,
    private readonly now: () => number = Date.now,
  ) {}

  private open(): Promise<IDBDatabase> {
    if (!this.db) {
      const r = this.factory.open(DB_NAME, 1);
      r.onupgradeneeded = () => {
        if (!r.result.objectStoreNames.contains(STORE)) r.result.createObjectStore(STORE);
      };
      const db = req(r);
      this.db = db;
      db.then(
        (d) => void this.prune(d).catch(() => undefined),
        () => (this.db = null),
      );
    }
    return this.db;
  }

  private async prune(db: IDBDatabase): Promise<void> {
    const tx = db.transaction(STORE, "readwrite");
    const store = tx.objectStore(STORE);
    const oldest = this.now() - KEEP_MS;
    const cursor = store.openCursor();
    cursor.onsuccess = () => {
      const c = cursor.result;
      if (!c) return;
      const v = c.value as Partial<MoveRecord> | undefined;
      if (!v || typeof v.at !== "number" || v.at < oldest) c.delete();
      c.continue();
    };
    await done(tx);
  }

  async record(root: string, from: string, to: string): Promise<void> {
    const db = await this.open();
    const tx = db.transaction(STORE, "readwrite");
    const store = tx.objectStore(STORE);
    store.put({ to, at: this.now() } satisfies MoveRecord, [root, from]);
    store.delete([root, to]);
    await done(tx);
  }

  async movedTo(root: string, path: string): Promise<string | null> {
    const db = await this.open();
    const v = (await req(db.transaction(STORE, "readonly").objectStore(STORE).get([root, path]))) as Partial<MoveRecord> | undefined;
    return v && typeof v.to === "string" ? v.to : null;
  }
}

let shared: MoveLog | null = null;

/** The log of this profile. */
export function moveLog(): MoveLog {
  if (!shared) {
    const f = (globalThis as { indexedDB?: IDBFactory }).indexedDB;
    shared = f ? new IndexedDbMoveLog(f) : new MemoryMoveLog();
  }
  return shared;
}
