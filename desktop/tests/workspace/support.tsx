// Mounting helpers for the DOM tests of the workspace.
import { act, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  host: HTMLDivElement;
  render(el: ReactElement): void;
  unmount(): void;
}

export function mount(el?: ReactElement): Mounted {
  const host = document.createElement("div");
  document.body.append(host);
  const root: Root = createRoot(host);
  const m: Mounted = {
    host,
    render(e) {
      act(() => root.render(e));
    },
    unmount() {
      act(() => root.unmount());
      host.remove();
    },
  };
  if (el) m.render(el);
  return m;
}

export function key(target: EventTarget, k: string, init: KeyboardEventInit = {}) {
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init }));
  });
}

export function click(el: Element | null | undefined) {
  if (!el) throw new Error("nothing to click");
  act(() => {
    (el as HTMLElement).click();
  });
}

/** Sets an input's value the way React notices it. */
export function typeInto(input: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

/** Lets pending promise callbacks run inside act. */
export async function flush(times = 5) {
  for (let i = 0; i < times; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

/**
 * Lets macrotasks run inside act until `done` holds or 10 s pass. The root
 * controller loads its state through WebCrypto, which no fake timer drives;
 * tests that fake timeouts leave setImmediate real.
 */
export async function until(done: () => boolean, ms = 10_000) {
  const deadline = performance.now() + ms;
  while (!done() && performance.now() < deadline) {
    await act(async () => {
      await new Promise((r) => setImmediate(r));
    });
  }
}
