// The extension points of the workspace. A feature lives in its own folder
// under src/ and plugs in by registering here, from its `register.ts`, which
// src/features.ts imports (one line per feature). The root controller and
// the workspace read the registry; they never name a feature.
//
// Every kind of contribution is a typed record: a feature that leaves out a
// required piece (an id, a title, what to run or render) does not compile.
// Lists come back sorted by `order` (default 100), ties in registration order.

import type { ReactElement } from "react";
import type { MarkdownEditorProps } from "../editor/MarkdownEditor";
import type { IconName } from "../ui/Icon";
import type { MenuEntry } from "../ui/menus";
import type { WorkspaceModel } from "../workspace/model";
import type { OverlayControl, OverlayId } from "./overlays";

/** What every contribution receives: the workspace model and the host's controls. */
export interface HostContext {
  model: WorkspaceModel;
  overlays: OverlayControl;
  /** Opens a vault file the way its extension says (notes in the editor, others in their viewer). */
  openFile(path: string, newTab?: boolean): void;
  /** Opens a note with the cursor on a line (1-based). */
  openAt(path: string, line: number): void;
  /** Opens a wiki-link target: the note of that title, else a new one. */
  openWiki(target: string): void;
  /** A vault picture as an address the page can show (the attachment service); absent without one. */
  resolveImage?(path: string): Promise<string | null>;
  /** The vault's note texts: one list per change of the content index, shared by every reader. */
  docs: readonly { path: string; content: string }[];
  /** The sidebar's tabs; absent where the layout has no sidebar. */
  sidebar?: SidebarControl;
  /** The view in the editors' place; absent where the layout has none. */
  stage?: StageControl;
}

/** What the last `show` of a sidebar tab handed in. */
export interface SidebarSeed {
  value: unknown;
  /** Counts the seeds given to the tab, so the same value given again still arrives. */
  n: number;
}

export interface SidebarControl {
  /** The tab shown now. */
  readonly tab: string;
  /** Shows the tab; a `seed` reaches its render (a search to run, say). */
  show(id: string, seed?: unknown): void;
}

export interface StageControl {
  /** The stage view shown in the editors' place, or null for the editors. */
  readonly view: string | null;
  /** Shows the view (closing a file viewer). */
  show(id: string): void;
  close(): void;
}

export type When = (ctx: HostContext) => boolean;

/** A note is in the editor: none of the file viewers or stage views stands in its place. */
export const noteInEditor: When = ({ model, stage }) => !!model.mainNote && !model.viewerPath && !stage?.view;

/** Where a command shows besides the palette. */
export type MenuPlace = "note" | "file" | "folder";

/** One action: the palette lists it, its keys run it, the named menus show it. */
export interface CommandSpec {
  id: string;
  title: string;
  /** Shortcuts such as "Mod+Shift+F" (Mod is Ctrl, or Cmd on a Mac). */
  keys?: readonly string[];
  /** Whether it can run now; default always. */
  when?: When;
  /** Menus showing it; a menu entry runs it with the entry's path in `arg`. */
  menus?: readonly MenuPlace[];
  icon?: IconName;
  /** In a menu, the entry opens these instead of running. */
  submenu?: (ctx: HostContext) => MenuEntry[];
  /** Shown in the palette, hidden from its list otherwise. */
  hidden?: boolean;
  /** Keys that also act while typing in the editor or a field. */
  whileTyping?: boolean;
  order?: number;
  run(ctx: HostContext, arg?: { path: string }): void | Promise<void>;
}

export interface RibbonButtonSpec {
  id: string;
  title: string;
  /** The accessible name when it differs from the title. */
  label?: string;
  icon: IconName;
  /** Lit (for buttons that show a panel). */
  active?: When;
  /** A toggle: reports its lit state as pressed. */
  toggle?: boolean;
  when?: When;
  /** Below the spacer, with the theme button. */
  bottom?: boolean;
  order?: number;
  run(ctx: HostContext): void;
}

export interface StatusItemSpec {
  id: string;
  when?: When;
  order?: number;
  render(ctx: HostContext): ReactElement | null;
}

export interface RightPanelTabSpec {
  id: string;
  title: string;
  icon: IconName;
  /** The tab's text when it differs from the title (a count after it, say). */
  label?: (ctx: HostContext) => string;
  /** The tab's tooltip. */
  hint?: string;
  when?: When;
  order?: number;
  render(ctx: HostContext): ReactElement | null;
}

/** A viewer for files that are not notes, chosen by extension. */
export interface FileViewerSpec {
  id: string;
  /** Lower-case extensions without the dot: "pdf", "png". */
  extensions: readonly string[];
  /** Shown in the editor's place while `path` is open. */
  render(ctx: HostContext, path: string, close: () => void): ReactElement | null;
}

/** A sidebar tab; its button stands in the ribbon's top group. */
export interface SidebarTabSpec {
  id: string;
  title: string;
  icon: IconName;
  order?: number;
  /** Runs each time the tab is chosen, also when it already shows (to re-read a list, say). */
  onShow?(ctx: HostContext): void;
  /** The tab's pane; `seed` is what the last `show` of this tab handed in. */
  render(ctx: HostContext, seed: SidebarSeed | null): ReactElement | null;
}

/**
 * A view shown in place of the editors (the graph, say). It closes when
 * another note opens, the vault changes or a file viewer opens.
 */
export interface StageViewSpec {
  id: string;
  render(ctx: HostContext, close: () => void): ReactElement | null;
}

export interface OverlaySpec {
  id: OverlayId;
  render(ctx: HostContext, close: () => void, arg: unknown): ReactElement | null;
}

/** Drawn in the editor pane below its status bar (a result panel, say). */
export interface PaneItemSpec {
  id: string;
  when?: When;
  order?: number;
  render(ctx: HostContext): ReactElement | null;
}

/** Drawn in the sidebar's head, under the vault button (an import's progress, say). */
export interface SideHeadItemSpec {
  id: string;
  when?: When;
  order?: number;
  render(ctx: HostContext): ReactElement | null;
}

/** The editor's hooks a feature supplies: menu entries of its own, the selection hook. */
export type EditorExtras = Pick<MarkdownEditorProps, "aiActions" | "onAi" | "onTidy" | "exposeSelection" | "exposeFormat">;

/** Extra properties for the workspace's main editor; they must keep their identity across renders where the editor needs it. */
export interface EditorExtrasSpec {
  id: string;
  props(ctx: HostContext): EditorExtras;
}

export interface SettingsSectionSpec {
  id: string;
  title: string;
  order?: number;
  render(ctx: HostContext): ReactElement | null;
}

/** What a feature knows of the sync state better than the last run's report (the sync item shows it instead). */
export interface SyncOverride {
  label: string;
  title: string;
  /** The overlay a click opens; without one the click does what it would have done (sync now, or show the failures). */
  overlay?: string;
  /** Work under way that changes the vault (an import), shown as busy rather than as a fault. */
  busy?: boolean;
}

export interface SyncStateSpec {
  id: string;
  /** Calls `onChange` whenever `get` may answer differently; gives the unsubscribe. */
  subscribe(onChange: () => void): () => void;
  get(ctx: HostContext): SyncOverride | null;
}

export interface Registry {
  commands: CommandSpec[];
  ribbon: RibbonButtonSpec[];
  status: StatusItemSpec[];
  rightTabs: RightPanelTabSpec[];
  viewers: FileViewerSpec[];
  overlays: OverlaySpec[];
  settings: SettingsSectionSpec[];
  sidebarTabs: SidebarTabSpec[];
  stageViews: StageViewSpec[];
  panes: PaneItemSpec[];
  sideHead: SideHeadItemSpec[];
  editor: EditorExtrasSpec[];
  syncStates: SyncStateSpec[];
}

type Kind = keyof Registry;

export function createRegistry(): Registry {
  return { commands: [], ribbon: [], status: [], rightTabs: [], viewers: [], overlays: [], settings: [], sidebarTabs: [], stageViews: [], panes: [], sideHead: [], editor: [], syncStates: [] };
}

/** The application's registry, filled by the feature modules at import. */
export const registry: Registry = createRegistry();

function add<K extends Kind>(reg: Registry, kind: K, item: Registry[K][number]) {
  const list = reg[kind] as { id: string }[];
  const i = list.findIndex((x) => x.id === item.id);
  // Registering an id again replaces it (hot reload, tests).
  if (i >= 0) list[i] = item;
  else list.push(item);
}

export const registerCommand = (c: CommandSpec, reg: Registry = registry) => add(reg, "commands", c);
export const registerRibbonButton = (b: RibbonButtonSpec, reg: Registry = registry) => add(reg, "ribbon", b);
export const registerStatusItem = (s: StatusItemSpec, reg: Registry = registry) => add(reg, "status", s);
export const registerRightPanelTab = (t: RightPanelTabSpec, reg: Registry = registry) => add(reg, "rightTabs", t);
export const registerFileViewer = (v: FileViewerSpec, reg: Registry = registry) => add(reg, "viewers", v);
export const registerOverlay = (o: OverlaySpec, reg: Registry = registry) => add(reg, "overlays", o);
export const registerSettingsSection = (s: SettingsSectionSpec, reg: Registry = registry) => add(reg, "settings", s);
export const registerSidebarTab = (t: SidebarTabSpec, reg: Registry = registry) => add(reg, "sidebarTabs", t);
export const registerStageView = (v: StageViewSpec, reg: Registry = registry) => add(reg, "stageViews", v);
export const registerPaneItem = (s: PaneItemSpec, reg: Registry = registry) => add(reg, "panes", s);
export const registerSideHeadItem = (s: SideHeadItemSpec, reg: Registry = registry) => add(reg, "sideHead", s);
export const registerEditorExtras = (s: EditorExtrasSpec, reg: Registry = registry) => add(reg, "editor", s);
export const registerSyncState = (s: SyncStateSpec, reg: Registry = registry) => add(reg, "syncStates", s);

/** The main editor's extra properties from every feature, later ones winning. */
export function editorExtras(ctx: HostContext, reg: Registry = registry): EditorExtras {
  return Object.assign({}, ...reg.editor.map((e) => e.props(ctx))) as EditorExtras;
}

/** Items in display order: `order` (default 100), then registration order. */
export function ordered<T extends { order?: number }>(items: readonly T[]): T[] {
  return items
    .map((it, i) => ({ it, i }))
    .sort((a, b) => (a.it.order ?? 100) - (b.it.order ?? 100) || a.i - b.i)
    .map((x) => x.it);
}

/** Items whose condition holds now. */
export function visibleNow<T extends { when?: When; order?: number }>(items: readonly T[], ctx: HostContext): T[] {
  return ordered(items).filter((it) => !it.when || it.when(ctx));
}

/** The viewer for a path by its extension, or null (notes and unknown kinds). */
export function viewerFor(reg: Registry, path: string): FileViewerSpec | null {
  const dot = path.lastIndexOf(".");
  if (dot < 0 || dot < path.lastIndexOf("/")) return null;
  const ext = path.slice(dot + 1).toLowerCase();
  return reg.viewers.find((v) => v.extensions.includes(ext)) ?? null;
}

const MAC = /mac|iphone|ipad/i.test(globalThis.navigator?.platform ?? "");

/** Whether a key event is the shortcut ("Mod+Shift+F", "Ctrl+\\", "Escape"). */
export function matchesKey(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey">, combo: string): boolean {
  const parts = combo.split("+");
  let key = parts.pop()!;
  if (key === "" && combo.endsWith("++")) key = "+";
  const mods = new Set(parts.map((p) => p.toLowerCase()));
  const wantCtrl = mods.has("ctrl") || (mods.has("mod") && !MAC);
  const wantMeta = mods.has("meta") || mods.has("cmd") || (mods.has("mod") && MAC);
  if (e.ctrlKey !== wantCtrl || e.metaKey !== wantMeta) return false;
  if (e.altKey !== mods.has("alt")) return false;
  if (e.shiftKey !== mods.has("shift") && key.length > 1) return false;
  if (key.length === 1 && e.shiftKey !== mods.has("shift") && /[a-z0-9]/i.test(key)) return false;
  return e.key.toLowerCase() === key.toLowerCase();
}
