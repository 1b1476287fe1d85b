// A chat stream whose every call waits until the test hands it pieces and
// then finishes or fails it; the calls are kept in order.
import type { ChatMessage, LlmSettings } from "../../src/ai/client";
import type { StreamFn } from "../../src/ai/runner";

export interface Call {
  settings: LlmSettings;
  messages: ChatMessage[];
  piece: (p: string) => void;
  signal: AbortSignal;
  finish: (text: string) => void;
  fail: (e: unknown) => void;
}

/** `onCall` runs as each call starts (to log the order of events, say). */
export function scripted(onCall?: () => void) {
  const calls: Call[] = [];
  const stream: StreamFn = (settings, messages, opts) =>
    new Promise<string>((finish, fail) => {
      onCall?.();
      calls.push({ settings, messages, piece: opts.onPiece, signal: opts.signal, finish, fail });
    });
  return { calls, stream };
}
