// Per-editor cache of image sources to displayable URLs. Resolution is
// asynchronous; a finished one asks the live preview to rebuild through the
// `imagesChanged` effect instead of touching decorations itself.
import { Facet, StateEffect } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { resolveRelative } from "./links";

export type ResolveImage = (vaultPath: string) => Promise<string | null | undefined>;

/** Rebuild request for decorations that show images. */
export const imagesChanged = StateEffect.define<null>();

const MAX_ENTRIES = 200;

// Addresses released by their owner (the vault's attachment cache); an
// editor that still remembers one asks again instead of showing a dead image.
const released = new Set<string>();

/** Revokes an object URL and marks it released for the editors' caches. */
export function releaseObjectUrl(url: string): void {
  URL.revokeObjectURL(url);
  if (released.size > 10_000) released.clear();
  released.add(url);
}

export function isOwnUrl(src: string): boolean {
  return /^(https?:|data:|blob:)/i.test(src);
}

/** Resolves one written image source for the note at `notePath`; null when not found. */
export async function resolveImageSource(
  src: string,
  notePath: string,
  resolve: ResolveImage | undefined,
): Promise<string | null> {
  if (isOwnUrl(src)) return src;
  if (!resolve) return null;
  try {
    return (await resolve(resolveRelative(notePath, src))) ?? null;
  } catch {
    try {
      let decoded = src;
      try {
        decoded = decodeURIComponent(src);
      } catch {
        // keep as written
      }
      return (await resolve(decoded)) ?? null;
    } catch {
      return null;
    }
  }
}

export class ImageCache {
  private map = new Map<string, string | null>();
  private pending = new Set<string>();
  view: EditorView | null = null;

  constructor(
    private readonly notePath: () => string,
    private readonly resolver: () => ResolveImage | undefined,
  ) {}

  private key(src: string) {
    return `${this.notePath()}\u0000${src}`;
  }

  /** The URL, null when not found, undefined while unknown. */
  get(src: string): string | null | undefined {
    const key = this.key(src);
    const url = this.map.get(key);
    if (url && released.has(url)) {
      this.map.delete(key);
      return undefined;
    }
    return url;
  }

  request(src: string): void {
    const key = this.key(src);
    if (this.pending.has(key)) return;
    const resolve = this.resolver();
    if (!resolve) {
      this.store(key, null);
      return;
    }
    this.pending.add(key);
    void resolveImageSource(src, this.notePath(), resolve).then((url) => {
      this.pending.delete(key);
      this.store(key, url);
    });
  }

  private rebuildQueued = false;

  private store(key: string, url: string | null) {
    if (this.map.size > MAX_ENTRIES) this.map.clear();
    this.map.set(key, url);
    // Never inside the update that asked (a request comes from building
    // decorations); answers arriving together cause one rebuild.
    if (this.rebuildQueued) return;
    this.rebuildQueued = true;
    queueMicrotask(() => {
      this.rebuildQueued = false;
      this.view?.dispatch({ effects: imagesChanged.of(null) });
    });
  }

  /** Number of cached answers. */
  get size(): number {
    return this.map.size;
  }
}

/** The image resolver of an editor: the first non-empty value given wins. */
export const imageResolverFacet = Facet.define<ImageCache | null, ImageCache | null>({
  combine: (values) => values.find((v) => v) ?? null,
});
