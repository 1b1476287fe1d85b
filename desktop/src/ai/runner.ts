// One assistant run at a time: starting a run aborts the previous one, and
// every streamed piece is tagged with the run that asked for it, so a late
// piece of an older run never lands in the panel of a newer one.

import { cleanAnswer, runMessages, type AiAction } from "./actions";
import { isAiConfigured, type ChatMessage, type LlmSettings } from "./client";

export interface AiRange {
  from: number;
  to: number;
}

export interface AiRunState {
  spec: AiAction | null;
  source: string;
  result: string;
  busy: boolean;
  error: string | null;
  scope: string;
  range: AiRange | null;
  instruction: string | null;
  /** The note the run started on; applying goes back there. */
  notePath: string | null;
}

export const CLOSED_RUN: AiRunState = {
  spec: null,
  source: "",
  result: "",
  busy: false,
  error: null,
  scope: "",
  range: null,
  instruction: null,
  notePath: null,
};

export const NOT_CONFIGURED = "还没配置大模型：设置 → AI，填接口地址与模型名";

export type StreamFn = (
  s: LlmSettings,
  messages: ChatMessage[],
  opts: { onPiece: (piece: string) => void; signal: AbortSignal },
) => Promise<string>;

export interface RunnerDeps {
  settings: () => { baseUrl: string; apiKey: string; model: string };
  stream: StreamFn;
  onChange: (state: AiRunState) => void;
}

export interface RunRequest {
  spec: AiAction;
  source: string;
  scope: string;
  range?: AiRange | null;
  instruction?: string | null;
  notePath?: string | null;
}

export function temperatureFor(actionId: string): number {
  return actionId === "proofread" ? 0 : 0.3;
}

export class AiRunner {
  private state: AiRunState = CLOSED_RUN;
  private controller: AbortController | null = null;
  private runId = 0;

  constructor(private readonly deps: RunnerDeps) {}

  get current(): AiRunState {
    return this.state;
  }

  private set(next: AiRunState): void {
    this.state = next;
    this.deps.onChange(next);
  }

  /** Starts a run; resolves when it ends. Returns the not-configured message instead of running. */
  async run(req: RunRequest): Promise<string | null> {
    const base = this.deps.settings();
    if (!isAiConfigured(base)) return NOT_CONFIGURED;
    this.controller?.abort();
    const controller = new AbortController();
    this.controller = controller;
    const id = ++this.runId;
    this.set({
      spec: req.spec,
      source: req.source,
      result: "",
      busy: true,
      error: null,
      scope: req.scope,
      range: req.range ?? null,
      instruction: req.instruction ?? null,
      notePath: req.notePath ?? null,
    });
    const settings: LlmSettings = { ...base, temperature: temperatureFor(req.spec.id) };
    try {
      const answer = await this.deps.stream(settings, runMessages(req.spec, req.source), {
        signal: controller.signal,
        onPiece: (piece) => {
          if (id === this.runId) this.set({ ...this.state, result: this.state.result + piece });
        },
      });
      if (id === this.runId) this.set({ ...this.state, result: cleanAnswer(answer), busy: false });
    } catch (e) {
      // A cancelled run says nothing; its successor owns the panel.
      if (id === this.runId && !controller.signal.aborted) {
        this.set({ ...this.state, busy: false, error: e instanceof Error ? e.message : String(e) });
      }
    } finally {
      if (this.controller === controller) this.controller = null;
    }
    return null;
  }

  /** Runs the same spec again on the same source, range and note. */
  retry(): Promise<string | null> {
    const s = this.state;
    if (!s.spec) return Promise.resolve(null);
    return this.run({
      spec: s.spec,
      source: s.source,
      scope: s.scope,
      range: s.range,
      instruction: s.instruction,
      notePath: s.notePath,
    });
  }

  /** Shows a result made locally (the tidy), cancelling any model run. */
  show(req: RunRequest, result: string): void {
    this.controller?.abort();
    this.controller = null;
    this.runId++;
    this.set({
      spec: req.spec,
      source: req.source,
      result,
      busy: false,
      error: null,
      scope: req.scope,
      range: req.range ?? null,
      instruction: req.instruction ?? null,
      notePath: req.notePath ?? null,
    });
  }

  /** The run's note was renamed: applying follows it. */
  moveNote(from: string, to: string): void {
    if (this.state.notePath === from) this.set({ ...this.state, notePath: to });
  }

  setError(message: string): void {
    this.set({ ...this.state, error: message });
  }

  close(): void {
    this.controller?.abort();
    this.controller = null;
    this.runId++;
    this.set(CLOSED_RUN);
  }
}

export const RANGE_CHANGED = "原文已经变了，没有替换。请重新选中再试一次";

/**
 * Replaces the run's range in the note's text only when that range still
 * holds exactly the text that was sent; otherwise nothing changes.
 */
export function replaceRange(
  text: string,
  range: AiRange,
  expected: string,
  replacement: string,
): { ok: true; text: string } | { ok: false; message: string } {
  if (range.from < 0 || range.to > text.length || range.from > range.to || text.slice(range.from, range.to) !== expected) {
    return { ok: false, message: RANGE_CHANGED };
  }
  return { ok: true, text: text.slice(0, range.from) + replacement + text.slice(range.to) };
}

/** The note with a produced result appended after a blank line. */
export function appendResult(note: string, result: string): string {
  return note + "\n\n" + result.trim() + "\n";
}
