// Reading a .cpuprofile (CDP's Profiler format) for the profile tools: its
// nodes by id, each node's parent, and a function's name with its place.
import { readFileSync } from "node:fs";

export function loadProfile(file) {
  const p = JSON.parse(readFileSync(file, "utf8"));
  const byId = new Map(p.nodes.map((x) => [x.id, x]));
  const parent = new Map();
  for (const x of p.nodes) for (const c of x.children ?? []) parent.set(c, x.id);
  const keyOf = (node) => {
    const f = node.callFrame;
    return `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}`;
  };
  return { p, byId, parent, keyOf };
}
