import { describe, expect, it } from "vitest";
import { DEFAULT_LAYOUT, EXACT_LIMIT, buildGraph, fitCamera, highlightedSet, layoutStep, linkTargets, nodeRadius, titleMapOf, zoomAt, type GraphNode } from "../../src/graph/graph";

const docs = [
  { path: "a.md", content: "[[b]] [[b]] [[a]] [[Ghost|alias]] [x](sub/c.md)" },
  { path: "b.md", content: "[[a]]" },
  { path: "sub/c.md", content: "[up](../b.md) ![img](../a.md) [mail](mailto:x@y) [anchor](#h) [web](https://x/y.md) [bad](%E0%A4%A.md) [space](my%20note.md#sec)" },
  { path: "sub/my note.md", content: "" },
  { path: "lonely.md", content: "no links" },
];

describe("links of a note", () => {
  it("gives wiki targets through the title map, then Markdown links resolved against the folder", () => {
    const titles = titleMapOf(docs);
    expect(linkTargets(docs[0], titles)).toEqual(["b.md", "a.md", "Ghost.md", "sub/c.md"]);
    expect(linkTargets(docs[2], titles)).toEqual(["b.md", "sub/my note.md"]);
  });
  it("lets the later of two notes with one title win", () => {
    const t = titleMapOf([
      { path: "x/n.md", content: "" },
      { path: "y/n.md", content: "" },
    ]);
    expect(t.get("n")).toBe("y/n.md");
  });
});

describe("building", () => {
  it("records one edge per ordered pair, no self links, and degrees of the kept edges", () => {
    const g = buildGraph(docs);
    expect(g.edges).toEqual([
      { from: "a.md", to: "b.md" },
      { from: "a.md", to: "Ghost.md" },
      { from: "a.md", to: "sub/c.md" },
      { from: "b.md", to: "a.md" },
      { from: "sub/c.md", to: "b.md" },
      { from: "sub/c.md", to: "sub/my note.md" },
    ]);
    const by = Object.fromEntries(g.nodes.map((n) => [n.path, n]));
    expect(by["a.md"].degree).toBe(4);
    expect(by["b.md"].degree).toBe(3);
    expect(by["Ghost.md"]).toMatchObject({ virtual: true, title: "Ghost", degree: 1 });
    expect(g.nodes.map((n) => n.path)).toEqual(["a.md", "b.md", "sub/c.md", "sub/my note.md", "lonely.md", "Ghost.md"]);
    // The sunflower spiral.
    expect(g.nodes[1].x).toBeCloseTo(Math.cos(2.39996) * 24 * Math.SQRT2, 10);
    expect(g.nodes[1].y).toBeCloseTo(Math.sin(2.39996) * 24 * Math.SQRT2, 10);
  });

  it("drops missing notes on request and follows the focus for the depth", () => {
    expect(buildGraph(docs, { includeVirtual: false }).nodes.some((n) => n.virtual)).toBe(false);
    const chain = ["p", "q", "r", "s"].map((t, i, all) => ({ path: t + ".md", content: i + 1 < all.length ? `[[${all[i + 1]}]]` : "" }));
    expect(buildGraph(chain, { focusPath: "r.md", depth: 1 }).nodes.map((n) => n.path)).toEqual(["r.md", "q.md", "s.md"]);
    expect(buildGraph(chain, { focusPath: "r.md", depth: 2 }).nodes.map((n) => n.path)).toEqual(["r.md", "q.md", "s.md", "p.md"]);
    expect(buildGraph(docs, { focusPath: "lonely.md", depth: 3 }).nodes.map((n) => n.path)).toEqual(["lonely.md"]);
    expect(buildGraph([]).nodes).toEqual([]);
  });
});

function node(path: string, x: number, y: number): GraphNode {
  return { path, title: path, degree: 0, virtual: false, x, y, vx: 0, vy: 0 };
}

describe("one layout step", () => {
  it("moves two linked nodes by the written forces", () => {
    const a = node("a", 0, 0);
    const b = node("b", 100, 0);
    const e = layoutStep([a, b], [{ from: "a", to: "b" }], DEFAULT_LAYOUT, new Set());
    // Repulsion 3000 / 100² = 0.3 pushes apart; the spring (100 − 70) × 0.04 = 1.2 pulls together.
    const va = (-0.3 + 1.2) * 0.82;
    const vb = (0.3 - 1.2 - 100 * 0.012) * 0.82;
    expect(a.vx).toBeCloseTo(va, 12);
    expect(b.vx).toBeCloseTo(vb, 12);
    expect(a.x).toBeCloseTo(va, 12);
    expect(b.x).toBeCloseTo(100 + vb, 12);
    expect(e).toBeCloseTo(Math.abs(va) + Math.abs(vb), 12);
  });

  it("separates coincident nodes on a slant, keeps held nodes still and clamps speeds", () => {
    const a = node("a", 0, 0);
    const b = node("b", 0, 0);
    const h = node("h", 5, 5);
    layoutStep([a, b, h], [], DEFAULT_LAYOUT, new Set(["h"]));
    // Neighbours in the list slant straight along y: (0 − 1) × 0.01 + 0.01 = 0.
    expect(a.y).toBeGreaterThan(b.y);
    expect(a.vy).toBe(60);
    expect(b.vy).toBe(-60);
    expect([h.x, h.y, h.vx, h.vy]).toEqual([5, 5, 0, 0]);
    expect(layoutStep([], [], DEFAULT_LAYOUT, new Set())).toBe(0);
  });

  it("approximates repulsion above the exact limit within a few per cent", () => {
    const n = EXACT_LIMIT + 200;
    const make = () => Array.from({ length: n }, (_, i) => node("n" + i, Math.cos(i * 2.39996) * 24 * Math.sqrt(i + 1), Math.sin(i * 2.39996) * 24 * Math.sqrt(i + 1)));
    const approx = make();
    layoutStep(approx, [], { ...DEFAULT_LAYOUT, gravity: 0, damping: 1 }, new Set());
    // The exact sum for a few nodes.
    const ref = make();
    for (const i of [0, 7, n - 1]) {
      let fx = 0;
      for (let j = 0; j < n; j++) {
        if (j === i) continue;
        const dx = ref[i].x - ref[j].x;
        const dy = ref[i].y - ref[j].y;
        const d2 = dx * dx + dy * dy;
        fx += (dx / Math.sqrt(d2)) * (3000 / d2);
      }
      const want = Math.max(-60, Math.min(60, fx));
      expect(Math.abs(approx[i].vx - want)).toBeLessThan(Math.max(0.05, Math.abs(want) * 0.1));
    }
  });
});

describe("camera and emphasis", () => {
  it("fits, zooms about the pointer and highlights", () => {
    const nodes = [node("a", -100, -50), node("b", 100, 50)];
    const cam = fitCamera(nodes, 800, 600);
    expect(cam.k).toBeCloseTo(Math.min(1.4, (800 - 160) / 200, (600 - 160) / 100), 12);
    expect(cam.x).toBeCloseTo(400, 12);
    const z = zoomAt(cam, 123, 77, -1);
    expect(z.k).toBeCloseTo(Math.min(4, cam.k * 1.12), 12);
    expect((123 - z.x) / z.k).toBeCloseTo((123 - cam.x) / cam.k, 9);
    expect(zoomAt({ x: 0, y: 0, k: 0.08 }, 0, 0, 1).k).toBe(0.08);
    const g = buildGraph(docs);
    expect([...highlightedSet(g, "b.md", "zzz")!].sort()).toEqual(["a.md", "b.md", "sub/c.md"]);
    expect([...highlightedSet(g, null, " GHO ")!]).toEqual(["Ghost.md"]);
    expect(highlightedSet(g, null, "  ")).toBeNull();
    expect(nodeRadius(0)).toBe(4);
    expect(nodeRadius(100)).toBe(13);
  });
});
