// Streamed-answer parsing: the same event-stream bytes fed to StreamParser in
// 1-byte chunks and as one buffer, in the same run, for two shapes of answer
// (many small events, as a streaming service sends them; one event holding
// the whole answer, as a service that ignores streaming sends it), and at two
// sizes, so the per-byte cost shows whether parsing stays linear.
// Run with desktop/bench/run-ai-stream.sh [--smoke].

import { StreamParser } from "../src/ai/client";

const smoke = process.argv.includes("--smoke");
const MB = 1 << 20;
const sizes = smoke ? [16 << 10, 64 << 10] : [256 << 10, MB];

const enc = new TextEncoder();
const event = (piece: string) => "data: " + JSON.stringify({ choices: [{ delta: { content: piece } }] }) + "\n\n";

/** About `bytes` of answer text (mixed Chinese and Latin), as event-stream bytes. */
function stream(bytes: number, shape: "events" | "single"): { data: Uint8Array; answer: string } {
  const unit = "今天的结论：parse it linearly. ";
  let answer = "";
  while (enc.encode(answer).length < bytes) answer += unit;
  if (shape === "single") {
    const line = "data: " + JSON.stringify({ choices: [{ message: { content: answer } }] }) + "\n\ndata: [DONE]\n\n";
    return { data: enc.encode(line), answer };
  }
  const parts: string[] = [];
  for (let i = 0; i < answer.length; i += 24) parts.push(event(answer.slice(i, i + 24)));
  parts.push("data: [DONE]\n\n");
  return { data: enc.encode(parts.join("")), answer };
}

function parse(data: Uint8Array, chunk: number): { ms: number; text: string } {
  const t0 = performance.now();
  const p = new StreamParser();
  if (chunk >= data.length) p.push(data);
  else for (let i = 0; i < data.length && !p.push(data.subarray(i, i + chunk)); i += chunk);
  const text = p.text;
  return { ms: performance.now() - t0, text };
}

function best(data: Uint8Array, chunk: number, answer: string, runs: number): number {
  let min = Infinity;
  for (let r = 0; r < runs; r++) {
    const { ms, text } = parse(data, chunk);
    if (text !== answer) throw new Error("parsed text differs from the answer");
    min = Math.min(min, ms);
  }
  return min;
}

const fmt = (n: number) => n.toFixed(2).padStart(9);
const perByte: Record<string, number[]> = {};
console.log("StreamParser, same bytes per row: 1-byte chunks vs one buffer (best of 3)");
for (const shape of ["events", "single"] as const) {
  for (const size of sizes) {
    const { data, answer } = stream(size, shape);
    best(data, data.length, answer, 1); // warm-up
    const whole = best(data, data.length, answer, 3);
    const bytewise = best(data, 1, answer, 3);
    (perByte[shape] ??= []).push(bytewise / data.length);
    console.log(
      `${shape.padEnd(7)} ${(size >> 10).toString().padStart(5)} KiB answer (${(data.length / MB).toFixed(2)} MB stream)` +
        `  whole ${fmt(whole)} ms   1-byte ${fmt(bytewise)} ms   ratio ${(bytewise / whole).toFixed(1).padStart(7)}`,
    );
  }
}
for (const [shape, v] of Object.entries(perByte)) {
  console.log(`${shape.padEnd(7)} scaling: 1-byte cost per byte at ${sizes.map((s) => (s >> 10) + " KiB").join(" vs ")}: ratio ${(v[1] / v[0]).toFixed(2)} (1.00 = linear)`);
}
