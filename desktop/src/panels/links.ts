// Out-links and backlinks of the open note. Backlinks come from the content
// index: each note's wiki targets are kept and re-read only when that note's
// text changed, so following edits never rescans the whole vault.

import { useEffect, useState } from "react";
import { noteTitle, wikiTargets } from "../editor/links";

export interface IndexedDoc {
  path: string;
  content: string;
}

const NO_TARGETS: ReadonlySet<string> = new Set();

export class BacklinkIndex {
  private byPath = new Map<string, { content: string; targets: ReadonlySet<string> }>();
  /** Wiki target → the notes naming it: a note's backlinks without a pass over the vault. */
  private byTarget = new Map<string, Set<string>>();

  /** Brings the index to the given documents; unchanged texts are not read again. */
  update(docs: Iterable<IndexedDoc>): void {
    for (const _ of this.updateSteps(docs, Number.POSITIVE_INFINITY)) void _;
  }

  /** Texts read so far (what the scaling tests hold to the notes changed). */
  reads = 0;

  /**
   * `update` in steps of about `stepWork` notes read each (an unchanged
   * note counts a sixty-fourth: a lookup, not a parse), for a caller that
   * spreads a large change over several tasks.
   */
  *updateSteps(docs: Iterable<IndexedDoc>, stepWork: number): Generator<void, void, void> {
    const seen = new Set<string>();
    let work = 0;
    for (const d of docs) {
      seen.add(d.path);
      work += this.set(d.path, d.content) ? 1 : 1 / 64;
      if (work >= stepWork) {
        yield;
        work = 0;
      }
    }
    for (const p of [...this.byPath.keys()])
      if (!seen.has(p)) {
        this.set(p, undefined);
        if (++work >= stepWork) {
          yield;
          work = 0;
        }
      }
  }

  /** One note's text changed (undefined: the note is gone). Says whether the text was read. */
  set(path: string, content: string | undefined): boolean {
    const old = this.byPath.get(path);
    if (old && old.content === content) return false;
    if (!old && content === undefined) return false;
    this.reads++;
    // Most notes link nowhere: one substring search instead of the pattern and a set each.
    const targets = content === undefined || !content.includes("[[") ? NO_TARGETS : new Set(wikiTargets(content));
    if (old)
      for (const t of old.targets)
        if (!targets.has(t)) {
          const s = this.byTarget.get(t);
          s?.delete(path);
          if (s?.size === 0) this.byTarget.delete(t);
        }
    for (const t of targets)
      if (!old?.targets.has(t)) {
        let s = this.byTarget.get(t);
        if (!s) this.byTarget.set(t, (s = new Set()));
        s.add(path);
      }
    if (content === undefined) this.byPath.delete(path);
    else this.byPath.set(path, { content, targets });
    return true;
  }

  /** The other notes whose wiki targets include the note's title exactly, in path order. */
  backlinks(path: string): string[] {
    const from = this.byTarget.get(noteTitle(path));
    return from ? [...from].filter((p) => p !== path).sort() : [];
  }
}

/** What the backlinks follow: the content index's list, its change count and single-note changes. */
export interface BacklinkSource {
  readonly revision: number;
  readonly docs: readonly IndexedDoc[];
  changesSince(rev: number): string[] | null;
  entryOf(path: string): { content: string } | undefined;
}

/** Notes read at once for a change; a wider one (the first build of a large vault) goes on in slices. */
export const BACKLINK_STEP = 128;

const nextSlice = (): Promise<void> => {
  const ric = (globalThis as { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number }).requestIdleCallback;
  if (typeof ric === "function") return new Promise<void>((r) => ric.call(globalThis, () => r(), { timeout: 500 }));
  return new Promise<void>((r) => setTimeout(r, 0));
};

/**
 * A backlink index kept up to date with a content index. A save reads its
 * one note again; a wider change reads at most `BACKLINK_STEP` notes at
 * once and the rest in later slices, telling the subscribers when done
 * (the first build of a large vault lands while the user already types).
 */
export class BacklinkFollower {
  readonly idx = new BacklinkIndex();
  private revision = -1;
  private job: Generator<void, void, void> | null = null;
  private listeners = new Set<() => void>();
  /** Counts the finished builds (a reader's memo key). */
  built = 0;

  constructor(
    private readonly source: BacklinkSource,
    private readonly slice: () => Promise<void> = nextSlice,
  ) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }

  /** Whether a build is still under way (the backlinks may be incomplete). */
  get building(): boolean {
    return this.job !== null || this.restart;
  }

  /** A wide change came: the build (re)starts from the newest list at its next slice. */
  private restart = false;
  private running = false;

  /**
   * Brings the index to the source's current revision: a change that names
   * its notes at once, a wider one in slices. Never a wide step here: this
   * runs inside the render that shows the backlinks (the one that opens a
   * vault's first note), where even the first step of a build and the
   * source's list of every note would lengthen that task.
   */
  follow(): void {
    const ci = this.source;
    if (this.revision === ci.revision) return;
    const changed = this.revision < 0 ? null : ci.changesSince(this.revision);
    this.revision = ci.revision;
    if (changed && !this.building) {
      for (const p of changed) this.idx.set(p, ci.entryOf(p)?.content);
      return;
    }
    // A build under way starts over from the newest list (notes already
    // read are passed by a lookup): going on over its older list would put
    // back texts a save has replaced since.
    this.restart = true;
    this.job = null;
    if (!this.running) void this.runSlices();
  }

  private async runSlices(): Promise<void> {
    this.running = true;
    try {
      while (this.building) {
        await this.slice();
        if (this.restart) {
          this.restart = false;
          this.job = this.idx.updateSteps(this.source.docs, BACKLINK_STEP);
        }
        if (this.job?.next().done) this.job = null;
      }
    } finally {
      this.running = false;
    }
    this.built++;
    for (const fn of this.listeners) fn();
  }

  backlinks(path: string): string[] {
    this.follow();
    return this.idx.backlinks(path);
  }
}

/** The value once it stopped changing for `ms`; at once the first time and whenever `key` changes. */
export function useSettled<T>(value: T, ms: number, key?: unknown): T {
  const [s, setS] = useState({ key, value });
  useEffect(() => {
    if (s.key !== key) {
      setS({ key, value });
      return;
    }
    if (s.value === value) return;
    const t = setTimeout(() => setS({ key, value }), ms);
    return () => clearTimeout(t);
  }, [value, key, ms]); // eslint-disable-line react-hooks/exhaustive-deps
  return s.key !== key ? value : s.value;
}
