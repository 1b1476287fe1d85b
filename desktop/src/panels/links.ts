// Out-links and backlinks of the open note. Backlinks come from the content
// index: each note's wiki targets are kept and re-read only when that note's
// text changed, so following edits never rescans the whole vault.

import { useEffect, useState } from "react";
import { noteTitle, wikiTargets } from "../editor/links";

export interface IndexedDoc {
  path: string;
  content: string;
}

export class BacklinkIndex {
  private byPath = new Map<string, { content: string; targets: Set<string> }>();

  /** Brings the index to the given documents; unchanged texts are not read again. */
  update(docs: Iterable<IndexedDoc>): void {
    const next = new Map<string, { content: string; targets: Set<string> }>();
    for (const d of docs) {
      const old = this.byPath.get(d.path);
      next.set(d.path, old && old.content === d.content ? old : { content: d.content, targets: new Set(wikiTargets(d.content)) });
    }
    this.byPath = next;
  }

  /** The other notes whose wiki targets include the note's title exactly, in path order. */
  backlinks(path: string): string[] {
    const title = noteTitle(path);
    const out: string[] = [];
    for (const [p, e] of this.byPath) if (p !== path && e.targets.has(title)) out.push(p);
    return out.sort();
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
