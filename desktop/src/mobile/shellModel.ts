// The phone layout's pure rules: the back stack kept in the location's
// fragment, the drawer's gestures, and the texts of the title,
// banners and sync toast. The shell component only wires them to the page.

import type { SyncReport } from "../workspace/syncPort";

// ---------------------------------------------------------------------------
// Back navigation

/** The overlays that take part in back navigation, in the order their names win. */
export const BACK_OVERLAYS = ["drawer", "outline", "trash", "history", "sheet", "rename"] as const;
export type BackOverlay = (typeof BACK_OVERLAYS)[number];
export type OpenOverlays = Partial<Record<BackOverlay, boolean>>;

/** "#" and the name of the last open overlay, or "" when none is open. */
export function overlayFragment(open: OpenOverlays): string {
  let last = "";
  for (const k of BACK_OVERLAYS) if (open[k]) last = k;
  return last ? "#" + last : "";
}

export function anyOverlayOpen(open: OpenOverlays): boolean {
  return BACK_OVERLAYS.some((k) => !!open[k]);
}

/**
 * What to do with the page's history when the open overlays change: push an
 * entry for a new fragment, go back to the plain location, or nothing.
 */
export function historyStep(currentHash: string, open: OpenOverlays): { kind: "push"; hash: string } | { kind: "clear" } | { kind: "none" } {
  const want = overlayFragment(open);
  const have = currentHash === "#" ? "" : currentHash;
  if (want === have) return { kind: "none" };
  if (want === "") return { kind: "clear" };
  return { kind: "push", hash: want };
}

/** Whether a fragment is one of the shell's own (so leaving the layout may drop it). */
export function isOverlayFragment(hash: string): boolean {
  return (BACK_OVERLAYS as readonly string[]).includes(hash.replace(/^#/, ""));
}

// ---------------------------------------------------------------------------
// Gestures

export const EDGE_START_PX = 56;
export const SWIPE_MIN_DX = 64;
export const SWIPE_MAX_DY = 48;
export const LONG_PRESS_MS = 500;
export const LONG_PRESS_SLOP = 10;

export interface Point {
  x: number;
  y: number;
}

/**
 * A swipe from the content's left edge that opens the drawer: it starts
 * within 56 px of the edge, ends more than 64 px to the right and less than
 * 48 px up or down, with no text selected and the drawer closed.
 */
export function opensDrawer(start: Point, end: Point, edgeX: number, state: { textSelected: boolean; drawerOpen: boolean }): boolean {
  if (state.textSelected || state.drawerOpen) return false;
  if (start.x - edgeX >= EDGE_START_PX || start.x < edgeX) return false;
  return end.x - start.x > SWIPE_MIN_DX && Math.abs(end.y - start.y) < SWIPE_MAX_DY;
}

/** Whether a finger moved too far for a long press. */
export function longPressMoved(start: Point, now: Point): boolean {
  return Math.abs(now.x - start.x) > LONG_PRESS_SLOP || Math.abs(now.y - start.y) > LONG_PRESS_SLOP;
}

// ---------------------------------------------------------------------------
// Texts

const NOTE_EXT = /\.(md|markdown)$/i;

export function noteTitleOf(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1).replace(NOTE_EXT, "");
}

/** The top bar's title: "folder/title" for an open note, else the vault's name. */
export function topTitle(path: string | null, vaultName: string): string {
  if (!path) return vaultName;
  const title = noteTitleOf(path);
  const slash = path.lastIndexOf("/");
  if (slash < 0) return title;
  const folder = path.slice(0, slash);
  return folder.slice(folder.lastIndexOf("/") + 1) + "/" + title;
}

/** The drawer's count line. */
export function countLine(files: number, folders: number): string {
  return files + " 个文件，" + folders + " 个文件夹";
}

export type Banner =
  | { kind: "expired"; text: string }
  | { kind: "guard"; text: string }
  | { kind: "error"; text: string }
  | { kind: "offline"; text: string };

/** The one banner above the content, the first that applies. */
export function bannerOf(m: { signedIn: boolean; sessionExpired: boolean; lastReport: SyncReport | null }): Banner | null {
  if (m.sessionExpired) return { kind: "expired", text: "⚠ 登录已过期，笔记不会丢" };
  const r = m.lastReport;
  if (!r) return null;
  if (r.massDelete) return { kind: "guard", text: "⚠ 本地少了 " + r.massDelete.missing + " 篇，已暂停删除" };
  if (r.errors.length > 0) return { kind: "error", text: "⚠ " + r.errors[0] };
  if (r.offline) return { kind: "offline", text: "离线，联网后自动同步" };
  return null;
}

export const SYNC_TOAST_MS = 2200;

/** The toast after a sync the user asked for with the sync button, or null when it had errors. */
export function askedSyncToast(r: SyncReport | null): string | null {
  if (!r || r.errors.length > 0) return null;
  if (r.pushed > 0 || r.pulled > 0) return "已同步 ↑" + r.pushed + " ↓" + r.pulled;
  if (r.offline) return "离线，联网后自动同步";
  return "已是最新";
}

/** The quiet toast after any other sync that moved something without errors. */
export function movedSyncToast(r: SyncReport | null): string | null {
  if (!r || r.errors.length > 0 || (r.pushed === 0 && r.pulled === 0)) return null;
  const n = r.conflicts.length;
  return "↑" + r.pushed + " ↓" + r.pulled + (n > 0 ? " · 冲突" + n : "");
}

/** The formatting strip shows only while typing in edit mode in an open note. */
export function stripShown(s: { editorFocused: boolean; mode: "edit" | "read"; noteOpen: boolean; hasFormat: boolean }): boolean {
  return s.editorFocused && s.mode === "edit" && s.noteOpen && s.hasFormat;
}

export const FORMAT_BUTTONS = [
  { key: "h", icon: "heading", title: "标题" },
  { key: "b", icon: "bold", title: "加粗" },
  { key: "i", icon: "italic", title: "斜体" },
  { key: "ul", icon: "list-ul", title: "无序列表" },
  { key: "ol", icon: "list-ol", title: "有序列表" },
  { key: "task", icon: "task", title: "任务" },
  { key: "q", icon: "quote", title: "引用" },
  { key: "code", icon: "code", title: "代码" },
  { key: "link", icon: "link", title: "链接" },
  { key: "image", icon: "image", title: "插入图片" },
] as const;

/** Indentation of an outline entry in the outline sheet. */
export function outlineIndent(level: number): number {
  return (level - 1) * 14 + 16;
}

export interface AiSheetAction {
  id: string;
  label: string;
  hint?: string;
  group?: string;
  needsSelection?: boolean;
}

const AI_GROUPS = ["edit", "make", "ask"] as const;

/**
 * The assistant's actions as the phone's sheet groups: edit, make, ask; an
 * action of no known group goes by whether it needs a selection.
 */
export function aiSheetGroups(actions: readonly AiSheetAction[]): { id: string; label: string; sub?: string }[][] {
  const groupOf = (a: AiSheetAction) => ((AI_GROUPS as readonly string[]).includes(a.group ?? "") ? a.group! : a.needsSelection ? "edit" : "make");
  return AI_GROUPS.map((g) =>
    actions.filter((a) => groupOf(a) === g).map((a) => ({ id: a.id, label: a.label, sub: a.needsSelection ? "要先选中一段文字" : a.hint || undefined })),
  ).filter((g) => g.length > 0);
}
