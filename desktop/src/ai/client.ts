// Client for an OpenAI-compatible chat-completions endpoint: address
// derivation, the streamed request, the event-stream parser and the error
// messages the user sees. The API key is sent only in the request header; it
// is masked out of every message this module produces, because servers and
// network stacks sometimes echo what they were sent.

export interface ChatMessage {
  role: "system" | "user";
  content: string;
}

/** What a call needs; `temperature` defaults to 0.2. */
export interface LlmSettings {
  baseUrl: string;
  apiKey: string;
  model: string;
  temperature?: number;
}

export class LlmError extends Error {
  readonly status: number;
  constructor(message: string, status = 0) {
    super(message);
    this.name = "LlmError";
    this.status = status;
  }
}

export const DEFAULT_TEMPERATURE = 0.2;
const EXCERPT_CHARS = 200;

export function isAiConfigured(s: { baseUrl: string; model: string }): boolean {
  return s.baseUrl.trim() !== "" && s.model.trim() !== "";
}

/** The request address for a chat endpoint as the user typed it. */
export function chatEndpoint(baseUrl: string): string {
  let url = baseUrl.trim();
  // Plain loop rather than /\/+$/ so a long run of slashes stays linear.
  let end = url.length;
  while (end > 0 && url.charCodeAt(end - 1) === 47 /* / */) end--;
  url = url.slice(0, end);
  if (url.endsWith("/chat/completions")) return url;
  if (endsWithVersion(url)) return url + "/chat/completions";
  return url + "/v1/chat/completions";
}

function endsWithVersion(url: string): boolean {
  let i = url.length;
  while (i > 0 && isDigit(url.charCodeAt(i - 1))) i--;
  return i < url.length && i >= 2 && url[i - 1] === "v" && url[i - 2] === "/";
}

function isDigit(c: number): boolean {
  return c >= 48 && c <= 57;
}

/** Replaces every occurrence of the key (and its trimmed form) with a mask. */
export function maskSecret(text: string, key: string): string {
  let out = text;
  for (const k of [key, key.trim()]) {
    // Very short keys would mask ordinary words; anything real is longer.
    if (k.length >= 4) out = out.split(k).join("••••");
  }
  return out;
}

export function statusMessage(status: number, body: string): string {
  const excerpt = body.trim().slice(0, EXCERPT_CHARS);
  if (status === 401 || status === 403) {
    return "接口拒绝了这个 API Key（" + status + "）。检查 Key 是否正确、是否过期";
  }
  // The field is "接口地址" in the settings; a bare not-found page says nothing more than the status.
  if (status === 404) return "接口地址不对（404）。多数是「接口地址」少了或多了 /v1" + (excerpt && !/^(404 )?(page )?not found\.?$/i.test(excerpt) ? "：" + excerpt : "");
  if (status === 429) return "被限流了（429）。稍等一会儿再试，或换一个额度充足的 Key";
  if (status >= 500) return "服务端出错（" + status + "）。多半不是你这边的问题，过一会儿再试";
  return "请求失败（" + status + "）：" + excerpt;
}

/** The text of one event-stream payload: delta content, else message content. */
export function pieceOf(payload: unknown): string {
  if (payload === null || typeof payload !== "object") return "";
  const choices = (payload as { choices?: unknown }).choices;
  if (!Array.isArray(choices) || choices.length === 0) return "";
  const first = choices[0] as { delta?: { content?: unknown }; message?: { content?: unknown } } | null;
  if (!first || typeof first !== "object") return "";
  const d = first.delta?.content;
  if (typeof d === "string" && d !== "") return d;
  const m = first.message?.content;
  return typeof m === "string" ? m : "";
}

/**
 * Incremental parser of the event stream: feed it decoded bytes, it reports
 * each piece and whether "[DONE]" was seen. An unfinished last line is held
 * until its line feed arrives (and dropped if it never does).
 */
export class StreamParser {
  private readonly decoder = new TextDecoder("utf-8");
  // The unfinished last line, in the pieces it arrived in: joined once its
  // line feed comes, so a long line fed in small chunks costs linear time.
  private pending: string[] = [];
  private answer = "";
  done = false;

  constructor(private readonly onPiece?: (piece: string) => void) {}

  get text(): string {
    return this.answer;
  }

  /** Feeds one chunk; returns true once the stream has said "[DONE]". */
  push(chunk: Uint8Array): boolean {
    if (this.done) return true;
    // Only the new text is searched for line feeds; earlier text had none.
    const text = this.decoder.decode(chunk, { stream: true });
    let start = 0;
    for (;;) {
      const nl = text.indexOf("\n", start);
      if (nl < 0) break;
      let line = text.slice(start, nl);
      if (this.pending.length > 0) {
        this.pending.push(line);
        line = this.pending.join("");
        this.pending = [];
      }
      start = nl + 1;
      if (this.line(line.trim())) {
        this.done = true;
        this.pending = [];
        return true;
      }
    }
    if (start < text.length) this.pending.push(text.slice(start));
    return false;
  }

  private line(line: string): boolean {
    if (!line.startsWith("data:")) return false;
    const payload = line.slice(5).trim();
    if (payload === "[DONE]") return true;
    let parsed: unknown;
    try {
      parsed = JSON.parse(payload);
    } catch {
      return false; // not JSON: keep-alives and vendor noise are skipped
    }
    const piece = pieceOf(parsed);
    if (piece !== "") {
      this.answer += piece;
      this.onPiece?.(piece);
    }
    return false;
  }
}

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>;

export interface CallOptions {
  onPiece?: (piece: string) => void;
  signal?: AbortSignal;
  /** For tests and hosts without a global fetch. */
  fetch?: FetchLike;
}

export function requestBody(s: LlmSettings, messages: ChatMessage[]): string {
  return JSON.stringify({
    model: s.model,
    messages,
    temperature: s.temperature ?? DEFAULT_TEMPERATURE,
    stream: true,
  });
}

export function requestHeaders(apiKey: string): Record<string, string> {
  const headers: Record<string, string> = { "content-type": "application/json" };
  const key = apiKey.trim();
  if (key !== "") headers.authorization = "Bearer " + key;
  return headers;
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Streams an answer; resolves with the whole text, rejects with LlmError or the abort. */
export async function streamChat(
  s: LlmSettings,
  messages: ChatMessage[],
  opts: CallOptions = {},
): Promise<string> {
  const doFetch: FetchLike = opts.fetch ?? ((u, i) => fetch(u, i));
  let res: Response;
  try {
    res = await doFetch(chatEndpoint(s.baseUrl), {
      method: "POST",
      headers: requestHeaders(s.apiKey),
      body: requestBody(s, messages),
      signal: opts.signal,
    });
  } catch (e) {
    throw new LlmError(maskSecret("连不上接口（" + errorText(e) + "）。检查接口地址与网络", s.apiKey), 0);
  }
  if (!res.ok) {
    let body = "";
    try {
      body = await res.text();
    } catch {
      body = "";
    }
    throw new LlmError(maskSecret(statusMessage(res.status, body), s.apiKey), res.status);
  }
  if (!res.body) throw new LlmError("接口没有返回内容", 0);

  const parser = new StreamParser(opts.onPiece);
  const reader = res.body.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (value && parser.push(value)) break;
    }
  } catch (e) {
    // An abort while reading surfaces as itself so callers can ignore it.
    if (opts.signal?.aborted) throw opts.signal.reason ?? e;
    throw new LlmError(maskSecret("连不上接口（" + errorText(e) + "）。检查接口地址与网络", s.apiKey), 0);
  }
  // Stop the transfer once "[DONE]" arrived; a server may keep the socket open.
  if (parser.done) reader.cancel().catch(() => undefined);
  return parser.text;
}

/** The streaming call without a piece callback. */
export function chat(s: LlmSettings, messages: ChatMessage[], signal?: AbortSignal, f?: FetchLike): Promise<string> {
  return streamChat(s, messages, { signal, fetch: f });
}

export const PROBE_MESSAGES: ChatMessage[] = [
  { role: "system", content: "你是连通性探针。只回复两个字：可用" },
  { role: "user", content: "ping" },
];

/** Asks the model a trivial question; resolves with its trimmed answer. */
export async function probe(s: LlmSettings, f?: FetchLike): Promise<string> {
  const answer = (await chat(s, PROBE_MESSAGES, undefined, f)).trim();
  if (answer === "") throw new LlmError("接口通了，但返回的是空内容（检查模型名是否正确）", 0);
  return answer;
}
