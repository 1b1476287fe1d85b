// Memory of a process and everything it started, read from /proc (Linux).
import { readdirSync, readFileSync } from "node:fs";

/** A process's stat line: its name, and the fields after it (`f[0]` is field 3, the state; `f[1]` the parent). */
export type ProcStat = { name: string; f: string[] };

/** Every process's stat line, by pid (empty where there is no /proc). */
export function processTable(): Map<number, ProcStat> {
  const out = new Map<number, ProcStat>();
  let names: string[] = [];
  try {
    names = readdirSync("/proc");
  } catch {
    return out;
  }
  for (const d of names) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const st = readFileSync(`/proc/${d}/stat`, "utf8");
      out.set(Number(d), { name: st.slice(st.indexOf("(") + 1, st.lastIndexOf(")")), f: st.slice(st.lastIndexOf(")") + 2).split(" ") });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** `rootPid` and all its descendants in `table`, each before its children. */
export function descendants(rootPid: number, table: Map<number, ProcStat> = processTable()): number[] {
  const kids = new Map<number, number[]>();
  for (const [pid, s] of table) {
    const ppid = Number(s.f[1]);
    if (!kids.has(ppid)) kids.set(ppid, []);
    kids.get(ppid)!.push(pid);
  }
  const out: number[] = [];
  const stack = [rootPid];
  while (stack.length) {
    const p = stack.pop()!;
    out.push(p);
    stack.push(...(kids.get(p) ?? []));
  }
  return out;
}

/** `rootPid` and all its descendants, with each one's resident memory from its stat line (bytes). */
function processTree(rootPid: number): { pid: number; rss: number }[] {
  const table = processTable();
  return descendants(rootPid, table).map((pid) => ({ pid, rss: Number(table.get(pid)?.f[21] ?? 0) * 4096 }));
}

/** RSS of a process and all its descendants, in bytes (shared pages count once per process). */
export function treeRss(rootPid: number): number {
  return processTree(rootPid).reduce((sum, p) => sum + p.rss, 0);
}

/** What a Chromium process is, from its command line: browser, renderer, gpu, network, storage, utility, zygote. */
function chromiumKind(pid: number): string {
  let args: string[] = [];
  try {
    // Chromium rewrites its children's titles: one string, the arguments apart by spaces.
    args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split(/[\0 ]/);
  } catch {
    return "gone";
  }
  if (args[0]?.includes("crashpad")) return "crashpad";
  const type = args.find((a) => a.startsWith("--type="))?.slice(7);
  if (!type) return "browser";
  if (type === "gpu-process") return "gpu";
  if (type !== "utility") return type;
  const sub = args.find((a) => a.startsWith("--utility-sub-type="))?.slice(19) ?? "";
  if (sub.startsWith("network.")) return "network";
  if (sub.startsWith("storage.")) return "storage";
  return "utility";
}

/**
 * Proportional resident memory (PSS) of a process and all its descendants,
 * summed by the kind of each process, in bytes: each shared page counts
 * once across them, where a sum of RSS counts the shared libraries and
 * shared memory once per process.
 */
export function treePssByKind(rootPid: number): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [pid, kind] of kindsByPid(rootPid)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (!m) continue;
      out[kind] = (out[kind] ?? 0) + Number(m[1]) * 1024;
    } catch {
      // gone, or not ours to read
    }
  }
  return out;
}

/** The kind of each process of a tree (browser, renderer, gpu…), by process id. */
export function kindsByPid(rootPid: number): Map<number, string> {
  return new Map(processTree(rootPid).map(({ pid }) => [pid, pid === rootPid ? "browser" : chromiumKind(pid)]));
}

/**
 * CPU seconds (user + system) a process and all its descendants used so far,
 * with the children they already reaped (a renderer that ended still counts).
 */
export function treeCpu(rootPid: number): number {
  const tree = new Set(processTree(rootPid).map((p) => p.pid));
  let sum = 0;
  for (const pid of tree) {
    try {
      const st = readFileSync(`/proc/${pid}/stat`, "utf8");
      const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
      sum += Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
    } catch {
      // gone meanwhile
    }
  }
  return sum / 100;
}

/** The same CPU seconds by kind of process (browser, renderer, gpu, network, storage…). */
export function treeCpuByKind(rootPid: number): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [pid, kind] of kindsByPid(rootPid)) {
    try {
      const st = readFileSync(`/proc/${pid}/stat`, "utf8");
      const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
      out[kind] = (out[kind] ?? 0) + (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / 100;
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** Chromium processes started by this Node process. */
export function chromiumChildren(): number[] {
  const out: number[] = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const st = readFileSync(`/proc/${d}/stat`, "utf8");
      const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
      if (Number(f[1]) === process.pid && /chrom/.test(st.slice(0, st.lastIndexOf(")")))) out.push(Number(d));
    } catch {
      // gone
    }
  }
  return out;
}
