import type { CDPSession } from "playwright-core";
export const RENDER_EVENTS: string[];
export function startTimeline(cdp: CDPSession, onEvents?: ((events: unknown[]) => void) | undefined, options?: { invalidations?: boolean }): Promise<() => Promise<Map<string, number>>>;
export function longTasks(events: unknown[], minMs?: number): { at: number; ms: number; inside: Record<string, number> }[];
