// A loopback stand-in for an OpenAI-compatible chat-completions service, for
// module and end-to-end tests. Each POST takes the next scripted reply (or
// the default one): an error status with a body, or an event stream sent in
// paced chunks that may wait on a gate, end with "[DONE]", or hang open. Every
// request is kept with its headers and body, and knows when the client closed
// its connection (an aborted stream). Browsers reach it across origins, so it
// answers the CORS preflight too.
import http from "node:http";
import type { AddressInfo } from "node:net";

export type StubReply =
  | { status: number; body?: string }
  | {
      /** Answer text pieces, each sent as one "data:" event. */
      pieces: string[];
      /** Pause before each piece. */
      paceMs?: number;
      /** Held before the last piece until it settles. */
      gate?: Promise<unknown>;
      /** Keep the stream open after the pieces, without "[DONE]". */
      hang?: boolean;
    };

export interface StubRequest {
  method: string;
  url: string;
  headers: http.IncomingHttpHeaders;
  body: string;
  /** The parsed JSON body (null when it is not JSON). */
  json: { model?: string; messages?: { role: string; content: string }[]; temperature?: number; stream?: boolean } | null;
  /** Resolves when the client closed the connection before the reply ended. */
  aborted: Promise<void>;
  isAborted(): boolean;
}

export interface LlmStub {
  /** The service's base address ("http://127.0.0.1:port"). */
  url: string;
  requests: StubRequest[];
  /** Queues replies for the next POSTs, in order. */
  script(...replies: StubReply[]): void;
  /** The reply once the queue is empty. */
  setDefault(reply: StubReply): void;
  stop(): Promise<void>;
}

/** One event-stream line carrying a piece of the answer. */
export function sseEvent(piece: string): string {
  return "data: " + JSON.stringify({ choices: [{ delta: { content: piece } }] }) + "\n\n";
}

const CORS = {
  "access-control-allow-origin": "*",
  "access-control-allow-headers": "content-type, authorization",
  "access-control-allow-methods": "POST, OPTIONS",
};

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function startLlmStub(): Promise<LlmStub> {
  const queue: StubReply[] = [];
  let fallback: StubReply = { pieces: ["好"] };
  const requests: StubRequest[] = [];
  const server = http.createServer((req, res) => {
    if (req.method === "OPTIONS") {
      res.writeHead(204, CORS);
      res.end();
      return;
    }
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      let abortedFlag = false;
      let markAborted!: () => void;
      const aborted = new Promise<void>((r) => (markAborted = r));
      // Closed before the reply ended: the client gave up (an abort).
      res.on("close", () => {
        if (!res.writableEnded) {
          abortedFlag = true;
          markAborted();
        }
      });
      let json: StubRequest["json"] = null;
      try {
        json = JSON.parse(body);
      } catch {
        json = null;
      }
      requests.push({ method: req.method ?? "", url: req.url ?? "", headers: req.headers, body, json, aborted, isAborted: () => abortedFlag });
      const reply = queue.shift() ?? fallback;
      void answer(reply, res, () => abortedFlag);
    });
  });

  async function answer(reply: StubReply, res: http.ServerResponse, gone: () => boolean) {
    if ("status" in reply) {
      res.writeHead(reply.status, { ...CORS, "content-type": "text/plain; charset=utf-8" });
      res.end(reply.body ?? "");
      return;
    }
    res.writeHead(200, { ...CORS, "content-type": "text/event-stream", "cache-control": "no-cache" });
    const n = reply.pieces.length;
    for (let i = 0; i < n; i++) {
      if (reply.paceMs) await sleep(reply.paceMs);
      if (i === n - 1 && reply.gate) await reply.gate;
      if (gone()) return;
      res.write(sseEvent(reply.pieces[i]));
    }
    if (reply.hang) return;
    res.end("data: [DONE]\n\n");
  }

  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const url = "http://127.0.0.1:" + (server.address() as AddressInfo).port;
  return {
    url,
    requests,
    script: (...replies) => void queue.push(...replies),
    setDefault: (r) => {
      fallback = r;
    },
    stop: async () => {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    },
  };
}
