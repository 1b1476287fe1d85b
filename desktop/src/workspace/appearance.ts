// The appearance record: theme, palette, reading font and typography, kept
// in local storage and applied to the page's root element as attributes and
// style variables. Reading never fails: damaged values read as defaults and
// numbers are clamped to their bounds.

export type Theme = "light" | "dark" | "system";
export type Palette = "paper" | "draft" | "celadon" | "moon" | "soot";
export type ReadingFont = "sans" | "serif" | "mono";

export interface Appearance {
  theme: Theme;
  palette: Palette;
  font: ReadingFont;
  fontSize: number;
  measure: number;
  lineHeight: number;
}

export const APPEARANCE_KEY = "pelnik.appearance";

export const PALETTES: readonly Palette[] = ["paper", "draft", "celadon", "moon", "soot"];

export const DEFAULT_APPEARANCE: Readonly<Appearance> = Object.freeze({
  theme: "light",
  palette: "paper",
  font: "sans",
  fontSize: 15,
  measure: 720,
  lineHeight: 1.75,
});

export interface Bound {
  min: number;
  max: number;
  step: number;
}

export const APPEARANCE_BOUNDS: Readonly<Record<"fontSize" | "measure" | "lineHeight", Bound>> = Object.freeze({
  fontSize: { min: 12, max: 24, step: 1 },
  measure: { min: 560, max: 1100, step: 20 },
  lineHeight: { min: 1.4, max: 2.2, step: 0.05 },
});

export const FONT_STACKS: Readonly<Record<ReadingFont, string>> = Object.freeze({
  sans: "var(--font-ui)",
  serif: "'Songti SC', 'Source Han Serif SC', 'Noto Serif CJK SC', 'SimSun', Georgia, serif",
  mono: "var(--font-mono)",
});

/** Ordinary number conversion, clamped; anything not finite becomes the lower bound. */
export function clampNumber(v: unknown, b: Bound): number {
  const n = Number(v);
  if (!Number.isFinite(n)) return b.min;
  return Math.min(b.max, Math.max(b.min, n));
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);

export function normalizeAppearance(v: unknown): Appearance {
  const raw: Obj = { ...DEFAULT_APPEARANCE, ...(isObj(v) ? v : {}) };
  return {
    theme: raw.theme === "dark" || raw.theme === "system" ? raw.theme : "light",
    palette: PALETTES.includes(raw.palette as Palette) ? (raw.palette as Palette) : "paper",
    font: raw.font === "serif" || raw.font === "mono" ? raw.font : "sans",
    fontSize: clampNumber(raw.fontSize, APPEARANCE_BOUNDS.fontSize),
    measure: clampNumber(raw.measure, APPEARANCE_BOUNDS.measure),
    lineHeight: clampNumber(raw.lineHeight, APPEARANCE_BOUNDS.lineHeight),
  };
}

/** The record stored as text; a missing key or unreadable JSON gives the defaults. */
export function readAppearance(text: string | null): Appearance {
  if (text === null) return { ...DEFAULT_APPEARANCE };
  try {
    return normalizeAppearance(JSON.parse(text));
  } catch {
    return { ...DEFAULT_APPEARANCE };
  }
}

export function defaultStorage(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function loadAppearance(st: Storage | null = defaultStorage()): Appearance {
  let text: string | null = null;
  try {
    text = st?.getItem(APPEARANCE_KEY) ?? null;
  } catch {
    text = null;
  }
  return readAppearance(text);
}

export function saveAppearance(a: Appearance, st: Storage | null = defaultStorage()): void {
  try {
    st?.setItem(APPEARANCE_KEY, JSON.stringify(normalizeAppearance(a)));
  } catch {
    // a full or refused storage keeps the setting for this session only
  }
}

export const DARK_QUERY = "(prefers-color-scheme: dark)";

export function systemPrefersDark(win: Pick<Window, "matchMedia"> | undefined = globalThis.window): boolean {
  try {
    return !!win?.matchMedia?.(DARK_QUERY)?.matches;
  } catch {
    return false;
  }
}

export function resolveTheme(theme: Theme, prefersDark: boolean = systemPrefersDark()): "light" | "dark" {
  if (theme === "system") return prefersDark ? "dark" : "light";
  return theme === "dark" ? "dark" : "light";
}

/** Sets the theme attributes and typography variables on the root element. */
export function applyAppearance(
  a: Appearance,
  root: HTMLElement | undefined = globalThis.document?.documentElement,
  prefersDark: boolean = systemPrefersDark(),
): void {
  if (!root) return;
  const n = normalizeAppearance(a);
  root.setAttribute("data-theme", resolveTheme(n.theme, prefersDark));
  root.setAttribute("data-palette", n.palette);
  root.style.setProperty("--fs-body", `${n.fontSize}px`);
  root.style.setProperty("--measure", `${n.measure}px`);
  root.style.setProperty("--lh-body", String(n.lineHeight));
  root.style.setProperty("--font-read", FONT_STACKS[n.font]);
}

/** The record after the theme toggle: an explicit theme opposite to the one shown now. */
export function toggledTheme(a: Appearance, prefersDark: boolean = systemPrefersDark()): Appearance {
  return { ...a, theme: resolveTheme(a.theme, prefersDark) === "light" ? "dark" : "light" };
}
