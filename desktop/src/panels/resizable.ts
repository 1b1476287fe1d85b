// Drag-to-resize handle shared by the sidebar and the right panel: pointer
// drags, arrow keys, Home/End/Enter and double-click, with the width kept in
// local storage and always within its bounds.

import { useCallback, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";

export interface ResizableOptions {
  key: string;
  defaultWidth: number;
  min?: number;
  max?: number;
  /** Where the handle sits: "right" for a left-hand panel, "left" for a right-hand one. */
  edge: "left" | "right";
  label: string;
  storage?: Storage | null;
}

export const RESIZE_STEP = 16;
export const RESIZE_STEP_BIG = 64;

export function clampWidth(w: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, Math.round(w)));
}

/** The stored width when it is a finite number (rounded, within bounds), else the default. */
export function startWidth(raw: string | null | undefined, o: { defaultWidth: number; min?: number; max?: number }): number {
  const min = o.min ?? 180;
  const max = o.max ?? 520;
  if (raw === null || raw === undefined || raw.trim() === "") return o.defaultWidth;
  const n = Number(raw);
  return Number.isFinite(n) ? clampWidth(n, min, max) : o.defaultWidth;
}

/** The width after a drag of dx pixels from the start width. */
export function dragWidth(start: number, dx: number, edge: "left" | "right", min: number, max: number): number {
  return clampWidth(edge === "right" ? start + dx : start - dx, min, max);
}

/** The width a key gives, or null for keys the handle ignores. */
export function keyWidth(key: string, shift: boolean, width: number, o: { defaultWidth: number; min: number; max: number; edge: "left" | "right" }): number | null {
  const step = shift ? RESIZE_STEP_BIG : RESIZE_STEP;
  // Left narrows a panel whose handle is on its right and widens one whose handle is on its left.
  const dir = o.edge === "right" ? 1 : -1;
  switch (key) {
    case "ArrowLeft":
      return clampWidth(width - dir * step, o.min, o.max);
    case "ArrowRight":
      return clampWidth(width + dir * step, o.min, o.max);
    case "Home":
      return o.min;
    case "End":
      return o.max;
    case "Enter":
      return o.defaultWidth;
    default:
      return null;
  }
}

function defaultStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readKey(st: Storage | null, key: string): string | null {
  try {
    return st?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeKey(st: Storage | null, key: string, value: number) {
  try {
    st?.setItem(key, String(value));
  } catch {
    // kept for this session only
  }
}

export interface ResizableHandleProps {
  role: "separator";
  tabIndex: number;
  "aria-orientation": "vertical";
  "aria-label": string;
  "aria-valuenow": number;
  "aria-valuemin": number;
  "aria-valuemax": number;
  className: string;
  onPointerDown(e: PointerEvent<HTMLElement>): void;
  onPointerMove(e: PointerEvent<HTMLElement>): void;
  onPointerUp(e: PointerEvent<HTMLElement>): void;
  onPointerCancel(e: PointerEvent<HTMLElement>): void;
  onKeyDown(e: KeyboardEvent<HTMLElement>): void;
  onDoubleClick(): void;
}

/** A panel width with its handle; the width is read once and stored on every completed change. */
export function resizablePanel(o: ResizableOptions): { width: number; dragging: boolean; handleProps: ResizableHandleProps } {
  const min = o.min ?? 180;
  const max = o.max ?? 520;
  const st = o.storage === undefined ? defaultStorage() : o.storage;
  const [width, setWidth] = useState(() => startWidth(readKey(st, o.key), { defaultWidth: o.defaultWidth, min, max }));
  const [dragging, setDragging] = useState(false);
  const drag = useRef<{ x: number; w: number; id: number } | null>(null);
  const widthRef = useRef(width);
  widthRef.current = width;

  const set = useCallback(
    (w: number, store: boolean) => {
      widthRef.current = w;
      setWidth(w);
      if (store) writeKey(st, o.key, w);
    },
    [st, o.key],
  );

  const end = (e: PointerEvent<HTMLElement>) => {
    if (!drag.current || drag.current.id !== e.pointerId) return;
    drag.current = null;
    setDragging(false);
    try {
      e.currentTarget.releasePointerCapture?.(e.pointerId);
    } catch {
      // already released
    }
    set(widthRef.current, true);
  };

  const handleProps: ResizableHandleProps = {
    role: "separator",
    tabIndex: 0,
    "aria-orientation": "vertical",
    "aria-label": o.label + "宽度（方向键调整，双击复位）",
    "aria-valuenow": width,
    "aria-valuemin": min,
    "aria-valuemax": max,
    className: "panel-resizer panel-resizer-" + o.edge + (dragging ? " dragging" : ""),
    onPointerDown: (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      try {
        e.currentTarget.setPointerCapture?.(e.pointerId);
      } catch {
        // capture is a convenience; moves still arrive while over the handle
      }
      drag.current = { x: e.clientX, w: widthRef.current, id: e.pointerId };
      setDragging(true);
    },
    onPointerMove: (e) => {
      const d = drag.current;
      if (!d || d.id !== e.pointerId) return;
      set(dragWidth(d.w, e.clientX - d.x, o.edge, min, max), false);
    },
    onPointerUp: end,
    onPointerCancel: end,
    onKeyDown: (e) => {
      const w = keyWidth(e.key, e.shiftKey, widthRef.current, { defaultWidth: o.defaultWidth, min, max, edge: o.edge });
      if (w === null) return;
      e.preventDefault();
      set(w, true);
    },
    onDoubleClick: () => set(o.defaultWidth, true),
  };
  return { width, dragging, handleProps };
}
