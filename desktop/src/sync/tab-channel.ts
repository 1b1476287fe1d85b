// Tabs of one browser profile share one private storage and one set of
// stored sessions. Each tells the others what it changed through this
// channel, so that none of them works on a picture another tab made stale:
// a file written, removed or renamed in a vault, or a session's token pair
// rotated. Messages never carry note text or tokens, only what to re-read.
//
// Where BroadcastChannel is missing (old engines, Node tests without it),
// posting does nothing and nobody hears: a lone tab is the only writer.

/** One change of one file of a vault, as a tab made it. */
export type TabFileChange =
  | { op: "write"; path: string }
  | { op: "remove"; path: string }
  | { op: "rename"; path: string; to: string };

export type TabMessage =
  /** Files of the vault stored under `root` (its `localPath`) changed. */
  | { type: "vault-files"; root: string; changes: TabFileChange[] }
  /** The stored token pair of the account at `serverUrl` changed (rotated, or cleared at sign-out). */
  | { type: "session"; serverUrl: string; userId?: string };

/** A message as it arrives, with the sending tab's id. */
export type TabEnvelope = TabMessage & { sender: string };

const CHANNEL_NAME = "pelnik.tabs";

function newTabId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

const ownId = newTabId();

/** This tab's id; messages it posts carry it, and it never hears its own. */
export function tabId(): string {
  return ownId;
}

type Handler = (msg: TabEnvelope) => void;

let channel: BroadcastChannel | null | undefined;
const handlers = new Set<Handler>();

function open(): BroadcastChannel | null {
  if (channel !== undefined) return channel;
  if (typeof BroadcastChannel !== "function") {
    channel = null;
    return channel;
  }
  channel = new BroadcastChannel(CHANNEL_NAME);
  channel.onmessage = (ev: MessageEvent) => deliver(ev.data);
  return channel;
}

function deliver(data: unknown): void {
  if (!isEnvelope(data) || data.sender === ownId) return;
  for (const h of [...handlers]) {
    try {
      h(data);
    } catch (e) {
      // One listener's fault must not keep the message from the others.
      console.error(e);
    }
  }
}

function isEnvelope(v: unknown): v is TabEnvelope {
  if (!v || typeof v !== "object") return false;
  const m = v as Record<string, unknown>;
  if (typeof m.sender !== "string") return false;
  if (m.type === "vault-files") return typeof m.root === "string" && Array.isArray(m.changes);
  if (m.type === "session") return typeof m.serverUrl === "string";
  return false;
}

/** Tells the other tabs of this profile. Never throws. */
export function postToTabs(msg: TabMessage): void {
  const ch = open();
  if (!ch) return;
  try {
    ch.postMessage({ ...msg, sender: ownId });
  } catch (e) {
    console.error(e);
  }
}

/** Hears what the other tabs post; returns the function that stops it. */
export function onTabMessage(handler: Handler): () => void {
  open();
  handlers.add(handler);
  return () => {
    handlers.delete(handler);
  };
}
