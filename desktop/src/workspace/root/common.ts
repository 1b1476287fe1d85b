// Small helpers shared by the root controller's modules.

import { useCallback, useEffect, useRef, useState } from "react";

export function readKey(st: Storage | null, key: string): string | null {
  try {
    return st?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(st: Storage | null, key: string, value: string | null) {
  try {
    if (value === null) st?.removeItem(key);
    else st?.setItem(key, value);
  } catch {
    // kept for this session only
  }
}

export function mobileUserAgent(): boolean {
  return /android|iphone|ipad/i.test(globalThis.navigator?.userAgent ?? "");
}

function matches(query: string): boolean {
  try {
    return !!window.matchMedia?.(query)?.matches;
  } catch {
    return false;
  }
}

export function useMediaQuery(query: string): boolean {
  const [on, setOn] = useState(() => matches(query));
  useEffect(() => {
    let mq: MediaQueryList | undefined;
    try {
      mq = window.matchMedia?.(query);
    } catch {
      mq = undefined;
    }
    if (!mq) return;
    const on = () => setOn(mq!.matches);
    mq.addEventListener?.("change", on);
    return () => mq!.removeEventListener?.("change", on);
  }, [query]);
  return on;
}

/** A callback with a fixed identity that always runs the latest render's function. */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function useStable<T extends (...args: any[]) => any>(fn: T): T {
  const ref = useRef(fn);
  ref.current = fn;
  return useCallback(((...args: Parameters<T>) => ref.current(...args)) as T, []);
}

export const visible = () => globalThis.document?.visibilityState !== "hidden";
