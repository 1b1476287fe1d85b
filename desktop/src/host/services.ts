// Services the hosts look up by key. A feature provides one from its
// `register.ts` (which src/features.ts imports); the root controller and the
// workspace call it by key and never import the feature. The types here are
// the contract both sides compile against.

import type { HTMLAttributes, ReactElement } from "react";
import type { MenuEntry } from "../ui/menus";
import type { LoginProps, WorkspaceModel } from "../workspace/model";
import type { HostContext } from "./registry";

/** The vault's pictures as a layout's editors reach them. */
export interface EditorAttachments {
  /** A vault picture as an address the page can show, or null. */
  resolveImage(path: string): Promise<string | null>;
  /** Stores a pasted or dropped picture beside the note; the Markdown to insert, or null. */
  saveImageFile(file: File, notePath: string): Promise<string | null>;
  /** Asks for a picture and stores it; the Markdown to insert, or null. */
  insertImage(notePath: string): Promise<string | null>;
}

/** What the palette's own commands depend on. */
export interface PaletteState {
  vaultActive: boolean;
  splitOpen: boolean;
  theme: "light" | "dark";
  version: string | null;
  signedIn: boolean;
  noteOpen: boolean;
}

/** What the desktop layout hands its command palette. */
export interface PaletteInputs {
  state: PaletteState;
  /** The layout's own actions by command id. */
  actions: Partial<Record<string, () => void>>;
  /** The registered commands that can run now. */
  registered?: readonly { id: string; label: string; run(): void }[];
  docs: readonly { path: string; content: string }[];
  recent: () => readonly string[];
  onOpenNote(path: string): void;
  openSettings(): void;
}

/** A request to pick the folder a note or folder moves to. */
export interface MoveRequest {
  source: string;
  isFolder: boolean;
  /** The vault's files and empty folders, the choices' source. */
  allFiles: readonly string[];
  emptyDirs: readonly string[];
  onPick(dest: string): void;
  onClose(): void;
}

/** A width the user drags, with the handle that drags it. */
export interface DraggedWidth {
  width: number;
  handleProps: HTMLAttributes<HTMLDivElement>;
}

export interface HostServices {
  /** The program's version. */
  appVersion: string;
  /** Imports a folder of notes from another application into the active vault (one run at a time). */
  importNotes(model: WorkspaceModel): Promise<unknown>;
  /** Opens a file with the system's program (the desktop shell's opener). */
  openWithSystem(fullPath: string): Promise<unknown>;
  /** Hook: the active vault's pictures for the editors. */
  useAttachments(model: WorkspaceModel): EditorAttachments;
  /** The vault menu's entries after the list of vaults. */
  vaultMenuTail(model: WorkspaceModel, host: HostContext): MenuEntry[];
  /** Hook: the command palette, its keys and its overlay while open. */
  usePalette(p: PaletteInputs): { element: ReactElement | null };
  /** The dialog that picks a destination folder. */
  moveDialog(p: MoveRequest): ReactElement;
  /** Hook: the sidebar's width and its drag handle. */
  useSidebarWidth(): DraggedWidth;
  /** The right panel drawing the registered tabs (a component). */
  RightSide(p: { host: HostContext; openWiki(target: string): void }): ReactElement;
  /** Draws the login screen the root shows. */
  LoginView(p: LoginProps): ReactElement;
  /** Draws the phone layout. */
  MobileView(p: { model: WorkspaceModel }): ReactElement;
}

export type ServiceKey = keyof HostServices;

const provided: Partial<HostServices> = {};

/** Provides a service; providing the key again replaces it (hot reload, tests). */
export function provideService<K extends ServiceKey>(key: K, impl: HostServices[K]): void {
  provided[key] = impl;
}

/** The service under `key`. Every key has a provider among the feature modules; a missing one is a wiring fault, named here. */
export function hostService<K extends ServiceKey>(key: K): HostServices[K] {
  const s = provided[key];
  if (s === undefined) throw new Error(`没有模块提供服务“${key}”`);
  return s as HostServices[K];
}
