import type { CDPSession } from "playwright-core";
export const RENDER_EVENTS: string[];
export function startTimeline(cdp: CDPSession): Promise<() => Promise<Map<string, number>>>;
