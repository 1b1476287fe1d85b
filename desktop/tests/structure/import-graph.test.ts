// The shape of the sources: features plug into the workspace through the
// host's registries and services, one way. The hosts (src/workspace, src/host)
// never import a feature folder, and no module reaches itself through its
// imports. Both are read from the import statements of src/ itself, so a new
// import that breaks the layering fails here with the offending edges.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { describe, expect, test } from "vitest";

const SRC = resolve(__dirname, "../../src");

/** Folders under src/ that are features: they plug into the hosts, the hosts never import them. */
const FEATURE_FOLDERS = [
  "ai",
  "attachments",
  "daily",
  "devices",
  "graph",
  "localserver",
  "mobile",
  "note-status",
  "outline",
  "palette",
  "panels",
  "pdf-export",
  "search",
  "settings",
  "update",
  "vaults",
  "viewers",
];

/** Folders that host features; what they import must not be a feature. */
const HOST_FOLDERS = ["workspace", "host"];

/** Lower layers (views, the editor, shared UI pieces, data): they import neither the hosts nor the features. */
const LOWER_FOLDERS = ["views", "editor", "ui", "sync"];

// Static imports and re-exports (`import … from`, `export … from`, type-only
// ones included: a shared type belongs to the lower layer too), side-effect
// imports and dynamic `import("…")`.
const IMPORT_RE =
  /^[ \t]*(?:import|export)\s+(?:type\s+)?[\w*{}\s,$]+?\s+from\s+["']([^"']+)["']|^[ \t]*import\s+["']([^"']+)["']|\bimport\(\s*["']([^"']+)["']\s*\)/gm;

export type Graph = Map<string, string[]>;

/** Module specifiers a source text imports. */
export function importSpecifiers(text: string): string[] {
  return [...text.matchAll(IMPORT_RE)].map((m) => m[1] ?? m[2] ?? m[3]);
}

function listSources(dir: string, out: string[] = []): string[] {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) listSources(p, out);
    else if (/\.tsx?$/.test(e.name) && !/\.d\.ts$/.test(e.name)) out.push(p);
  }
  return out;
}

function isFile(p: string): boolean {
  try {
    return statSync(p).isFile();
  } catch {
    return false;
  }
}

/** The source file a relative specifier names, or null (packages, styles, assets). */
function resolveSource(from: string, spec: string): string | null {
  if (!spec.startsWith(".")) return null;
  const base = resolve(dirname(from), spec.split("?")[0]);
  for (const c of [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")]) {
    if (/\.tsx?$/.test(c) && isFile(c)) return c;
  }
  return null;
}

/** src/'s import graph: module path (relative to src, "/" separated) to the modules it imports. */
export function readGraph(root: string): Graph {
  const rel = (p: string) => relative(root, p).split(sep).join("/");
  const graph: Graph = new Map();
  for (const file of listSources(root)) {
    const deps = new Set<string>();
    for (const spec of importSpecifiers(readFileSync(file, "utf8"))) {
      const to = resolveSource(file, spec);
      if (to) deps.add(rel(to));
    }
    graph.set(rel(file), [...deps].sort());
  }
  return graph;
}

/** One circle per strongly connected group of modules (Tarjan), each as a path ending where it starts. */
export function findCycles(graph: Graph): string[][] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const groups: string[][] = [];
  let next = 0;
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) === index.get(v)) {
      const group: string[] = [];
      let w: string;
      do {
        w = stack.pop()!;
        onStack.delete(w);
        group.push(w);
      } while (w !== v);
      if (group.length > 1 || (graph.get(v) ?? []).includes(v)) groups.push(group);
    }
  };
  for (const v of [...graph.keys()].sort()) if (!index.has(v)) visit(v);
  // A concrete circle through each group: the shortest way back to its first module.
  return groups.map((group) => {
    const inGroup = new Set(group);
    const start = [...group].sort()[0];
    const from = new Map<string, string>();
    const queue = [start];
    for (let i = 0; i < queue.length; i++) {
      for (const w of graph.get(queue[i]) ?? []) {
        if (!inGroup.has(w)) continue;
        if (w === start) {
          const path = [start];
          for (let at = queue[i]; at !== start; at = from.get(at)!) path.splice(1, 0, at);
          return [...path, start];
        }
        if (!from.has(w)) {
          from.set(w, queue[i]);
          queue.push(w);
        }
      }
    }
    return [start, start];
  });
}

const folderOf = (module: string) => (module.includes("/") ? module.slice(0, module.indexOf("/")) : "");

/** Imports from modules in `fromFolders` into modules in `intoFolders`, as "a -> b". */
export function crossings(graph: Graph, fromFolders: readonly string[], intoFolders: readonly string[]): string[] {
  const out: string[] = [];
  for (const [from, deps] of graph) {
    if (!fromFolders.includes(folderOf(from))) continue;
    for (const to of deps) if (intoFolders.includes(folderOf(to))) out.push(`${from} -> ${to}`);
  }
  return out.sort();
}

describe("the reader of the import graph", () => {
  test.each([
    ['import { a } from "./a";', ["./a"]],
    ['import type { A, B } from "../x/y";', ["../x/y"]],
    ['import React, {\n  useState,\n  type FC,\n} from "react";', ["react"]],
    ['export { b } from "./b";\nexport * from "./c";\nexport * as d from "./d";', ["./b", "./c", "./d"]],
    ['import "./side.css";\nimport "../features";', ["./side.css", "../features"]],
    ['const V = lazy(() => import("./View"));', ["./View"]],
    ['// import { not } from "./comment-in-text" is not at a line start\nconst s = "export x from y";', []],
  ])("%j", (text, specs) => {
    expect(importSpecifiers(text)).toEqual(specs);
  });

  test("finds every circle and lists it in import order", () => {
    const g: Graph = new Map([
      ["a.ts", ["b.ts"]],
      ["b.ts", ["c.ts", "d.ts"]],
      ["c.ts", ["a.ts"]],
      ["d.ts", []],
      ["e.ts", ["e.ts"]],
      ["f.ts", ["d.ts"]],
    ]);
    expect(findCycles(g).sort()).toEqual([
      ["a.ts", "b.ts", "c.ts", "a.ts"],
      ["e.ts", "e.ts"],
    ]);
    expect(findCycles(new Map([["x.ts", ["y.ts"]], ["y.ts", []]]))).toEqual([]);
  });

  test("reads the real sources", () => {
    const g = readGraph(SRC);
    // Sanity: the graph is the app's, so a rule that passes is not passing on nothing.
    expect(g.get("main.tsx")).toContain("workspace/AppRoot.tsx");
    expect(g.size).toBeGreaterThan(100);
    for (const f of [...FEATURE_FOLDERS, ...HOST_FOLDERS, ...LOWER_FOLDERS]) {
      expect([...g.keys()].some((m) => folderOf(m) === f), f).toBe(true);
    }
  });
});

describe("the layering of src/", () => {
  const graph = readGraph(SRC);

  test("no module imports itself through others", () => {
    const cycles = findCycles(graph).map((c) => c.join(" -> "));
    expect(cycles, `import circles:\n${cycles.join("\n")}`).toEqual([]);
  });

  test("the hosts import no feature folder", () => {
    const bad = crossings(graph, HOST_FOLDERS, FEATURE_FOLDERS);
    expect(bad, `host imports of features:\n${bad.join("\n")}`).toEqual([]);
  });

  test("the lower layers import neither the hosts nor the features", () => {
    const bad = crossings(graph, LOWER_FOLDERS, [...HOST_FOLDERS, ...FEATURE_FOLDERS]);
    expect(bad, `lower layers reaching up:\n${bad.join("\n")}`).toEqual([]);
  });
});
