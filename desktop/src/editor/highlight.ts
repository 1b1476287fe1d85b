// Syntax highlighting of the lines on screen that enters the tree where they
// are. CodeMirror's own highlighter walks the document's top-level blocks
// from the first one on every rebuild, and a Markdown tree's top level is
// flat: thousands of blocks in a long note, each visited (and a cursor node
// made for it) on every keystroke, wherever the note is scrolled. Here the
// blocks under the visible ranges are found by binary search and each is
// highlighted on its own, with the same highlighters and the same classes.
import { syntaxTree } from "@codemirror/language";
import { Facet, Prec, RangeSetBuilder, type EditorState, type Extension, type Text } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { NodeType, Tree, type TreeBuffer } from "@lezer/common";
import { highlightTree, type Highlighter } from "@lezer/highlight";

interface HighlighterEntry {
  highlighter: Highlighter;
  fallback: boolean;
}

const highlighters = Facet.define<HighlighterEntry>();

/** The highlighters in use: the fallback ones only when no other is given. */
function activeHighlighters(state: EditorState): Highlighter[] {
  const all = state.facet(highlighters);
  const main = all.filter((h) => !h.fallback);
  return (main.length ? main : all).map((h) => h.highlighter);
}

/**
 * Calls `f` with each top-level block of `tree` (at `offset`) that overlaps
 * `from`..`to`, as a tree of its own and its position. The anonymous nodes a
 * balanced tree groups blocks in are entered, not handed out.
 */
export function blocksIn(tree: Tree, offset: number, from: number, to: number, f: (block: Tree, at: number) => void): void {
  const { children, positions } = tree;
  // The first child that ends after `from`.
  let lo = 0;
  let hi = children.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offset + positions[mid] + children[mid].length <= from) lo = mid + 1;
    else hi = mid;
  }
  for (let i = lo; i < children.length; i++) {
    const at = offset + positions[i];
    if (at >= to) break;
    const child = children[i];
    if (child instanceof Tree) {
      if (child.type.isAnonymous) blocksIn(child, at, from, to, f);
      else f(child, at);
    } else f(new Tree(NodeType.none, [child as TreeBuffer], [0], child.length), at);
  }
}

const markCache: Record<string, Decoration> = {};
const markFor = (cls: string) => (markCache[cls] ??= Decoration.mark({ class: cls }));

/** The highlight marks of `ranges` (in order, not overlapping). */
export function highlightRanges(tree: Tree, hs: Highlighter[], ranges: readonly { from: number; to: number }[]): DecorationSet {
  if (!hs.length || !tree.length) return Decoration.none;
  const builder = new RangeSetBuilder<Decoration>();
  for (const { from, to } of ranges) {
    blocksIn(tree, 0, from, to, (block, at) => {
      // Within the block: past its end the walk would stretch its last class.
      const a0 = Math.max(0, from - at);
      const b0 = Math.min(block.length, to - at);
      highlightTree(block, hs, (a, b, cls) => builder.add(a + at, b + at, markFor(cls)), a0, b0);
    });
  }
  return builder.finish();
}

const frontmatterEnds = new WeakMap<Text, number>();

/**
 * The end of the note's frontmatter (its closing "---" line), or -1: a first
 * line "---" and a later line "---", as the reading view reads it. The
 * Markdown grammar knows no frontmatter and reads its closing line as the
 * underline of a heading.
 */
export function frontmatterEnd(doc: Text): number {
  let end = frontmatterEnds.get(doc);
  if (end === undefined) {
    end = -1;
    if (doc.lines > 1 && doc.line(1).text === "---") {
      const it = doc.iterLines(2);
      for (let n = 2; !it.next().done; n++) {
        if (it.value === "---") {
          end = doc.line(n).to;
          break;
        }
      }
    }
    frontmatterEnds.set(doc, end);
  }
  return end;
}

/** The ranges with the frontmatter (ending at `fm`) left out. */
function outsideFrontmatter(ranges: readonly { from: number; to: number }[], fm: number): readonly { from: number; to: number }[] {
  if (fm < 0) return ranges;
  const out: { from: number; to: number }[] = [];
  for (const r of ranges) if (r.to > fm) out.push({ from: Math.max(r.from, fm), to: r.to });
  return out;
}

// High precedence, as CodeMirror's own highlighter has: its marks wrap the
// other decorations' (the live preview's hidden markers sit inside them).
const highlightPlugin = Prec.high(ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    tree: Tree;
    hs: Highlighter[];
    constructor(view: EditorView) {
      this.tree = syntaxTree(view.state);
      this.hs = activeHighlighters(view.state);
      this.decorations = highlightRanges(this.tree, this.hs, outsideFrontmatter(view.visibleRanges, frontmatterEnd(view.state.doc)));
    }
    update(u: ViewUpdate) {
      const tree = syntaxTree(u.state);
      const hs = activeHighlighters(u.state);
      const styleChange = hs.length !== this.hs.length || hs.some((h, i) => h !== this.hs[i]);
      if (tree !== this.tree || u.viewportChanged || styleChange) {
        this.tree = tree;
        this.hs = hs;
        this.decorations = highlightRanges(tree, hs, outsideFrontmatter(u.view.visibleRanges, frontmatterEnd(u.state.doc)));
      } else if (u.docChanged) {
        // The parse has not caught up yet: keep the marks where the text moved them.
        const fm = frontmatterEnd(u.state.doc);
        this.decorations = this.decorations.map(u.changes);
        if (fm >= 0) this.decorations = this.decorations.update({ filterFrom: 0, filterTo: fm, filter: (from) => from >= fm });
      }
    }
  },
  { decorations: (v) => v.decorations },
));

/** Highlights with `highlighter`; a fallback is used only when no other highlighter is given. */
export function visibleHighlighting(highlighter: Highlighter, options: { fallback?: boolean } = {}): Extension {
  const style = (highlighter as { module?: Parameters<typeof EditorView.styleModule.of>[0] | null }).module;
  // A highlight style's rules are a style module the view must mount.
  return [highlighters.of({ highlighter, fallback: !!options.fallback }), highlightPlugin, style ? EditorView.styleModule.of(style) : []];
}
