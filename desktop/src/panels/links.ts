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
    const seen = new Set<string>();
    for (const d of docs) {
      seen.add(d.path);
      this.set(d.path, d.content);
    }
    for (const p of [...this.byPath.keys()]) if (!seen.has(p)) this.set(p, undefined);
  }

  /** One note's text changed (undefined: the note is gone). */
  set(path: string, content: string | undefined): void {
    const old = this.byPath.get(path);
    if (old && old.content === content) return;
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
  }

  /** The other notes whose wiki targets include the note's title exactly, in path order. */
  backlinks(path: string): string[] {
    const from = this.byTarget.get(noteTitle(path));
    return from ? [...from].filter((p) => p !== path).sort() : [];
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
