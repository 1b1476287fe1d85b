// Test files run side by side in worker threads of one process, and Node's
// BroadcastChannel reaches every thread of it: one file's app would hear the
// tab messages of another file's app (both use "opfs://local") and act on
// them. Each worker gets a channel of its own that reaches only the
// channels opened in that worker, as the tabs of one profile would.
const realSetImmediate = globalThis.setImmediate;

type Listener = (ev: MessageEvent) => void;

class LocalBroadcastChannel {
  private static readonly open = new Map<string, Set<LocalBroadcastChannel>>();
  onmessage: Listener | null = null;
  private readonly listeners = new Set<Listener>();
  private closed = false;

  constructor(readonly name: string) {
    let set = LocalBroadcastChannel.open.get(name);
    if (!set) LocalBroadcastChannel.open.set(name, (set = new Set()));
    set.add(this);
  }

  postMessage(data: unknown): void {
    if (this.closed) throw new Error("BroadcastChannel is closed");
    const copy = structuredClone(data);
    const others = [...(LocalBroadcastChannel.open.get(this.name) ?? [])].filter((c) => c !== this);
    // Delivered later, as a real channel does, and on the real clock: a
    // test's fake timers do not hold messages back.
    realSetImmediate(() => {
      for (const c of others) c.deliver(copy);
    });
  }

  private deliver(data: unknown): void {
    if (this.closed) return;
    const ev = { data } as MessageEvent;
    this.onmessage?.(ev);
    for (const l of [...this.listeners]) l(ev);
  }

  addEventListener(type: string, l: Listener): void {
    if (type === "message") this.listeners.add(l);
  }

  removeEventListener(type: string, l: Listener): void {
    if (type === "message") this.listeners.delete(l);
  }

  close(): void {
    this.closed = true;
    LocalBroadcastChannel.open.get(this.name)?.delete(this);
  }
}

globalThis.BroadcastChannel = LocalBroadcastChannel as unknown as typeof BroadcastChannel;
