// Where a browser's threads spent a Chromium trace (bench/support/trace.ts):
//   node bench/trace-top.mjs FILE [N] [--thread NAME] [--cpu]
// For each busy thread: its time in top-level tasks, the self time by event
// name (time in an event not inside a nested one), and the tasks grouped by
// what they ran (the first nested event's name, with its event type or
// function where the trace gives one). --cpu uses thread time (tdur) where the
// trace has it instead of wall time. Threads are named "process/thread".
import { createReadStream } from "node:fs";
import { createInterface } from "node:readline";

const args = process.argv.slice(2);
const cpu = args.includes("--cpu");
const ti = args.indexOf("--thread");
const only = ti >= 0 ? args[ti + 1] : null;
const plain = args.filter((a, i) => !a.startsWith("--") && (ti < 0 || i !== ti + 1));
const [file, n = "20"] = plain;
// Read an event a line, as Chromium writes them: a trace of a long run
// outgrows the longest string JSON.parse can take.
const events = [];
for await (const line of createInterface({ input: createReadStream(file, "utf8"), crlfDelay: Infinity })) {
  const t = line.trim().replace(/,$/, "");
  if (!t.startsWith("{") || t.startsWith('{"traceEvents"')) continue;
  try {
    const e = JSON.parse(t);
    if (e.ph === "M" || e.ph === "X" || e.ph === "B" || e.ph === "E") events.push(e);
  } catch {
    // a line that is not one whole event (the file's own brackets)
  }
}

const procName = new Map();
const threadName = new Map();
for (const e of events) {
  if (e.ph !== "M") continue;
  if (e.name === "process_name") procName.set(e.pid, e.args.name);
  if (e.name === "thread_name") threadName.set(`${e.pid}:${e.tid}`, e.args.name);
}
const label = (pid, tid) => `${procName.get(pid) ?? "pid " + pid}(${pid})/${threadName.get(`${pid}:${tid}`) ?? tid}`;

// Complete spans per thread: X events, and B/E pairs matched by nesting.
const spans = new Map();
const open = new Map();
const dur = (e) => (cpu && e.tdur !== undefined ? e.tdur : e.dur);
for (const e of events) {
  const key = `${e.pid}:${e.tid}`;
  if (e.ph === "X" && e.dur !== undefined) {
    if (!spans.has(key)) spans.set(key, []);
    spans.get(key).push({ name: e.name, ts: e.ts, end: e.ts + e.dur, d: dur(e), args: e.args });
  } else if (e.ph === "B") {
    if (!open.has(key)) open.set(key, []);
    open.get(key).push(e);
  } else if (e.ph === "E") {
    const b = open.get(key)?.pop();
    if (!b) continue;
    if (!spans.has(key)) spans.set(key, []);
    const d = cpu && b.tts !== undefined && e.tts !== undefined ? e.tts - b.tts : e.ts - b.ts;
    spans.get(key).push({ name: b.name, ts: b.ts, end: e.ts, d, args: { ...b.args, ...e.args } });
  }
}

/** What a span ran, as one line: its name and the detail the trace gives. */
function what(s) {
  const d = s.args?.data ?? {};
  if (s.name === "EventDispatch") return `EventDispatch(${d.type})`;
  if (s.name === "FunctionCall" || s.name === "v8.callFunction") return `${s.name}(${d.functionName || "?"} ${(d.url || "").split("/").pop()}:${d.lineNumber ?? ""})`;
  if (s.name === "TimerFire") return "TimerFire";
  if (s.name === "ThreadControllerImpl::RunTask" || s.name === "RunTask") {
    const src = s.args?.src_func ? `${s.args.src_file?.split("/").pop()}:${s.args.src_func}` : "";
    return src ? `${s.name}(${src})` : s.name;
  }
  return s.name;
}

const rows = [];
for (const [key, list] of spans) {
  const [pid, tid] = key.split(":").map(Number);
  const name = label(pid, tid);
  if (only && !name.includes(only)) continue;
  list.sort((a, b) => a.ts - b.ts || b.end - a.end);
  const self = new Map();
  const byTask = new Map();
  let busy = 0;
  const stack = [];
  for (const s of list) {
    while (stack.length && stack[stack.length - 1].end <= s.ts) stack.pop();
    const parent = stack[stack.length - 1];
    s.self = s.d;
    if (parent) {
      parent.self -= s.d;
      s.top = parent.top ?? parent;
      // the task's origin: its first nested span below the scheduler's own
      if (s.top.kind === undefined && !/RunTask|ThreadController|SequenceManager|TaskQueue|RunLoop/.test(s.name)) s.top.kind = what(s);
    } else {
      busy += s.d;
      s.top = null;
    }
    stack.push(s);
  }
  for (const s of list) {
    self.set(s.name, (self.get(s.name) ?? 0) + s.self);
    if (s.top === null) {
      const k = s.kind ? `${what(s)} > ${s.kind}` : what(s);
      const t = byTask.get(k) ?? { d: 0, n: 0 };
      t.d += s.d;
      t.n++;
      byTask.set(k, t);
    }
  }
  rows.push({ name, busy, self, byTask });
}
rows.sort((a, b) => b.busy - a.busy);
const ms = (us) => (us / 1000).toFixed(0).padStart(7) + " ms";
for (const r of rows.slice(0, only ? rows.length : 8)) {
  console.log(`\n${r.name}: ${ms(r.busy).trim()} in top-level events (${cpu ? "thread time" : "wall"})`);
  console.log("  self time by event:");
  for (const [k, us] of [...r.self].sort((a, b) => b[1] - a[1]).slice(0, Number(n))) console.log(`  ${ms(us)}  ${k}`);
  console.log("  top-level tasks by what they ran:");
  for (const [k, t] of [...r.byTask].sort((a, b) => b[1].d - a[1].d).slice(0, Number(n))) console.log(`  ${ms(t.d)}  ${String(t.n).padStart(7)}×  ${k}`);
}
