import { afterAll, beforeAll, describe, expect, it } from "vitest";
import http from "node:http";
import type { AddressInfo } from "node:net";
import {
  LlmError,
  StreamParser,
  chatEndpoint,
  probe,
  streamChat,
  type ChatMessage,
} from "../../src/ai/client";
import { startLlmStub } from "../support/llm-stub";

describe("chatEndpoint", () => {
  it.each([
    ["https://api.example.com/", "https://api.example.com/v1/chat/completions"],
    ["  https://api.example.com///  ", "https://api.example.com/v1/chat/completions"],
    ["http://localhost:11434/v1", "http://localhost:11434/v1/chat/completions"],
    ["https://ark.example.com/api/v3/", "https://ark.example.com/api/v3/chat/completions"],
    ["https://x.example.com/v1/chat/completions", "https://x.example.com/v1/chat/completions"],
    ["https://x.example.com/v1/chat/completions/", "https://x.example.com/v1/chat/completions"],
    ["https://x.example.com/v1beta", "https://x.example.com/v1beta/v1/chat/completions"],
    ["https://x.example.com/v", "https://x.example.com/v/v1/chat/completions"],
    ["https://x.example.com/dev1", "https://x.example.com/dev1/v1/chat/completions"],
  ])("%s -> %s", (base, want) => {
    expect(chatEndpoint(base)).toBe(want);
  });

  it("stays linear on a long run of slashes", () => {
    expect(chatEndpoint("http://h" + "/".repeat(200_000))).toBe("http://h/v1/chat/completions");
  });
});

const enc = new TextEncoder();
const sse = (s: string) => "data: " + JSON.stringify({ choices: [{ delta: { content: s } }] }) + "\n\n";

function feed(chunks: Uint8Array[]): { text: string; pieces: string[]; done: boolean } {
  const pieces: string[] = [];
  const p = new StreamParser((x) => pieces.push(x));
  for (const c of chunks) if (p.push(c)) break;
  return { text: p.text, pieces, done: p.done };
}

/** Every way of cutting the bytes in two, plus byte-by-byte. */
function splits(bytes: Uint8Array): Uint8Array[][] {
  const out: Uint8Array[][] = [];
  for (let i = 0; i <= bytes.length; i++) out.push([bytes.slice(0, i), bytes.slice(i)]);
  out.push(Array.from(bytes, (b) => Uint8Array.of(b)));
  return out;
}

describe("StreamParser", () => {
  const whole =
    ": keep-alive comment\r\n" +
    "event: message\r\n" +
    sse("你好，") +
    "data: not json\n" +
    "data: " + JSON.stringify({ choices: [{ delta: {} }] }) + "\n" +
    sse("世界🙂") +
    "data:" + JSON.stringify({ choices: [{ delta: { content: "!" } }] }) + "\r\n\r\n" +
    "data: [DONE]\n" +
    sse("after done");

  it("gives the same text however the bytes are cut", () => {
    const bytes = enc.encode(whole);
    for (const chunks of splits(bytes)) {
      const r = feed(chunks);
      expect(r.text).toBe("你好，世界🙂!");
      expect(r.pieces.join("")).toBe("你好，世界🙂!");
      expect(r.done).toBe(true);
    }
  });

  it("without [DONE] keeps what arrived and drops an unfinished last line", () => {
    const r = feed([enc.encode(sse("a") + sse("b") + 'data: {"choices":[{"delta":{"content":"lost"}}]}')]);
    expect(r).toEqual({ text: "ab", pieces: ["a", "b"], done: false });
  });

  it("takes a complete message object from a server that ignores streaming", () => {
    const line = "data: " + JSON.stringify({ choices: [{ message: { role: "assistant", content: "整段回答" } }] }) + "\n";
    expect(feed([enc.encode(line)]).text).toBe("整段回答");
  });

  it("parses a long chunk of many lines in linear time", () => {
    const many = sse("x").repeat(20_000);
    expect(feed([enc.encode(many)]).text.length).toBe(20_000);
  });
});

// A loopback stand-in for a chat-completions service, scripted per test.
type Handler = (req: http.IncomingMessage, body: string, res: http.ServerResponse) => void;
let handler: Handler = (_q, _b, res) => res.end();
let server: http.Server;
let base = "";
const seen: { headers: http.IncomingHttpHeaders; body: string; url: string }[] = [];

beforeAll(async () => {
  server = http.createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({ headers: req.headers, body, url: req.url ?? "" });
      handler(req, body, res);
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  base = "http://127.0.0.1:" + (server.address() as AddressInfo).port;
});
afterAll(async () => {
  server.closeAllConnections();
  await new Promise((r) => server.close(r));
});

const msgs: ChatMessage[] = [
  { role: "system", content: "sys" },
  { role: "user", content: "正文" },
];
const KEY = "sk-test-0123456789abcdef";
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe("streamChat against a loopback service", () => {
  it("posts the body and headers and streams paced pieces", async () => {
    seen.length = 0;
    handler = async (_q, _b, res) => {
      res.writeHead(200, { "content-type": "text/event-stream" });
      const bytes = Buffer.from(sse("第一") + sse("段") + "data: [DONE]\n\n");
      // Cut inside the multi-byte characters to exercise the decoder over the wire.
      for (const [a, b] of [[0, 9], [9, 20], [20, 31], [31, bytes.length]]) {
        res.write(bytes.subarray(a, b));
        await sleep(5);
      }
      // Stays open: the client must stop at [DONE], not wait for the end.
    };
    const pieces: string[] = [];
    const text = await streamChat(
      { baseUrl: base + "/", apiKey: "  " + KEY + " ", model: " m1 " },
      msgs,
      { onPiece: (p) => pieces.push(p) },
    );
    expect(text).toBe("第一段");
    expect(pieces).toEqual(["第一", "段"]);
    expect(seen[0].url).toBe("/v1/chat/completions");
    expect(seen[0].headers["content-type"]).toBe("application/json");
    expect(seen[0].headers.authorization).toBe("Bearer " + KEY);
    expect(JSON.parse(seen[0].body)).toEqual({ model: " m1 ", messages: msgs, temperature: 0.2, stream: true });
  });

  it("sends no authorization header for a blank key, and the given temperature", async () => {
    seen.length = 0;
    handler = (_q, _b, res) => res.end(sse("可用 ") + "data: [DONE]\n");
    expect(await probe({ baseUrl: base + "/v1", apiKey: "   ", model: "m", temperature: 0 })).toBe("可用");
    expect(seen[0].headers).not.toHaveProperty("authorization");
    expect(JSON.parse(seen[0].body).temperature).toBe(0);
    expect(JSON.parse(seen[0].body).messages[0].content).toBe("你是连通性探针。只回复两个字：可用");
  });

  const long = "x".repeat(150) + "y".repeat(100);
  it.each([
    [401, "", "接口拒绝了这个 API Key（401）。检查 Key 是否正确、是否过期"],
    [403, "", "接口拒绝了这个 API Key（403）。检查 Key 是否正确、是否过期"],
    [404, "  " + long, "接口地址不对（404）。多数是「接口地址」少了或多了 /v1：" + long.slice(0, 200)],
    [404, "404 page not found", "接口地址不对（404）。多数是「接口地址」少了或多了 /v1"],
    [429, "slow", "被限流了（429）。稍等一会儿再试，或换一个额度充足的 Key"],
    [502, "bad", "服务端出错（502）。多半不是你这边的问题，过一会儿再试"],
    [400, " bad model \n", "请求失败（400）：bad model"],
    [418, "invalid key " + KEY, "请求失败（418）：invalid key ••••"],
  ])("status %i gives its message", async (status, body, message) => {
    handler = (_q, _b, res) => {
      res.writeHead(status);
      res.end(body);
    };
    const err = await streamChat({ baseUrl: base, apiKey: KEY, model: "m" }, msgs).catch((e) => e);
    expect(err).toBeInstanceOf(LlmError);
    expect(err.name).toBe("LlmError");
    expect(err.status).toBe(status);
    expect(err.message).toBe(message);
    expect(err.message).not.toContain(KEY);
  });

  it("an empty answer fails the probe with its message", async () => {
    handler = (_q, _b, res) => res.end(sse("  ") + "data: [DONE]\n");
    await expect(probe({ baseUrl: base, apiKey: "", model: "m" })).rejects.toThrow(
      "接口通了，但返回的是空内容（检查模型名是否正确）",
    );
  });

  it("a refused connection is an LlmError of status 0 without the key", async () => {
    const closed = http.createServer();
    await new Promise<void>((r) => closed.listen(0, "127.0.0.1", r));
    const port = (closed.address() as AddressInfo).port;
    await new Promise((r) => closed.close(r));
    const err = await streamChat({ baseUrl: "http://127.0.0.1:" + port, apiKey: KEY, model: "m" }, msgs).catch(
      (e) => e,
    );
    expect(err).toBeInstanceOf(LlmError);
    expect(err.status).toBe(0);
    expect(err.message).toMatch(/^连不上接口（.*）。检查接口地址与网络$/);
    expect(err.message).not.toContain(KEY);
  });

  it("an abort while reading fails with the abort itself and returns no partial text", async () => {
    handler = (_q, _b, res) => {
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.write(sse("部分"));
      // then hang
    };
    const ac = new AbortController();
    const pieces: string[] = [];
    const run = streamChat({ baseUrl: base, apiKey: "", model: "m" }, msgs, {
      signal: ac.signal,
      onPiece: (p) => {
        pieces.push(p);
        ac.abort(new DOMException("stopped", "AbortError"));
      },
    });
    const err = await run.catch((e) => e);
    expect(pieces).toEqual(["部分"]);
    expect(err).not.toBeInstanceOf(LlmError);
    expect(err.name).toBe("AbortError");
  });

  it("an abort before any answer is an LlmError of status 0", async () => {
    handler = () => {}; // never answers
    const ac = new AbortController();
    setTimeout(() => ac.abort(), 20);
    const err = await streamChat({ baseUrl: base, apiKey: "", model: "m" }, msgs, { signal: ac.signal }).catch(
      (e) => e,
    );
    expect(err).toBeInstanceOf(LlmError);
    expect(err.status).toBe(0);
  });

  it("a success without a body is an LlmError", async () => {
    const fake = async () => new Response(null, { status: 200 });
    await expect(streamChat({ baseUrl: base, apiKey: "", model: "m" }, msgs, { fetch: fake })).rejects.toThrow(
      "接口没有返回内容",
    );
  });
});

describe("streamChat against the shared stub", () => {
  it("an abort during a hanging answer closes the connection the service holds", async () => {
    const stub = await startLlmStub();
    try {
      stub.script({ pieces: ["一", "半"], paceMs: 5, hang: true });
      const ac = new AbortController();
      const pieces: string[] = [];
      const run = streamChat({ baseUrl: stub.url, apiKey: "", model: "m" }, msgs, {
        signal: ac.signal,
        onPiece: (p) => {
          pieces.push(p);
          if (pieces.length === 2) ac.abort();
        },
      }).catch((e) => e);
      expect((await run).name).toBe("AbortError");
      await stub.requests[0].aborted;
      expect(stub.requests[0].isAborted()).toBe(true);
      expect(stub.requests[0].json).toMatchObject({ model: "m", stream: true, messages: msgs });
    } finally {
      await stub.stop();
    }
  });
});
