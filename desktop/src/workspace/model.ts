// The data and operations the root controller hands to its views: the one
// contract between the controller and every view, kept apart from both so
// that neither imports the other.

import type { VaultOperations } from "./vaultOps";
import type { ReactElement } from "react";
import type { VaultState } from "../sync/state";
import type { ApiClient } from "../sync/api";
import type { ContentIndex } from "../sync/content-index";
import type { SortMode } from "../sync/file-list";
import type { VaultIO } from "../sync/vault-io";
import type { Appearance } from "./appearance";
import type { Preferences } from "./preferences";
import type { OverlayControl } from "../host/overlays";
import type { ConfirmFn, PromptFn } from "./dialogs";
import type { SyncReport } from "./syncPort";
import type { ProgressSource } from "../sync/progress-feed";
import type { ToastFn } from "./toasts";

export interface NoteView {
  path: string;
  text: string;
}

export interface WorkspaceOps {
  openNote(path: string, newTab?: boolean): Promise<void>;
  edit(path: string, text: string, typedAt?: number): void;
  restoreVersion(path: string, text: string): Promise<void>;
  transformNote(path: string, fn: (old: string) => string | null | undefined): Promise<boolean>;
  openSplit(path?: string): Promise<void>;
  closeSplit(): void;
  closeNote(): void;
  switchVault(id: number): void;
  writeVaultText(path: string, text: string): Promise<void>;
  createNote(folder?: string): Promise<void>;
  selectTab(path: string): void;
  closeTab(path: string): void;
  newTab(): void;
  sync(): Promise<void>;
  /** A full sync that also pushes deletions the mass-delete guard withheld. */
  syncAllowingDeletes(): Promise<void>;
  upload(): Promise<void>;
  /** The push run after an import: one that falls into a run follows it instead of being dropped. */
  uploadAfterImport(): Promise<void>;
  download(): Promise<void>;
  requestLogin(): void;
  /** A password login, exactly as from the login screen. */
  login(serverUrl: string, email: string, password: string): Promise<void>;
  logout(): Promise<void>;
  /** Open notes, tabs and pending saves follow moved files; `texts` gives new texts by new path. */
  remapOpen(moves: readonly { from: string; to: string }[], texts?: Record<string, string>): void;
  /**
   * Subscribes to renames the controller makes itself (title follows heading),
   * so pins, recent notes and other path lists follow them; gives the unsubscribe.
   */
  onMoves(fn: (moves: readonly { from: string; to: string }[]) => void): () => void;
  /** Closes editors and tabs showing removed paths and drops their pending saves. */
  forgetPaths(gone: (path: string) => boolean): void;
  /** Shows a file in the viewer its extension chooses, in the editor's place. */
  showViewer(path: string): void;
  closeViewer(): void;
  /** Writes a pending save of the note now. */
  flushSave(path: string): Promise<void>;
  /** Runs `fn` while the sync engine keeps off the path. */
  withPathLock<T>(path: string, fn: () => Promise<T>): Promise<T>;
  toast: ToastFn;
  prompt: PromptFn;
  confirm: ConfirmFn;
  /** Creating, deleting, binding and unbinding vaults. */
  vaults: VaultOperations;
}

export interface WorkspaceModel {
  /** The signed-in account without its tokens. */
  account: { serverUrl: string; email: string; userId: number } | null;
  vault: VaultState;
  /** True when no vault is active and `vault` is the stand-in record. */
  placeholder: boolean;
  vaults: VaultState[];
  files: string[];
  /** The active vault's back-end and root (location, "" for none). */
  io: VaultIO;
  root: string;
  /** Every visible file except folder markers. */
  allFiles: string[];
  /** The one move that made the listing `after` (an `allFiles`) out of `before`, if that is all that changed. */
  moveBetween?(before: readonly string[], after: readonly string[]): { from: string; to: string } | null;
  emptyDirs: string[];
  /** An attachment's hash as this session's last full scan found it, while its listed stamp is unchanged. */
  scannedHash?(path: string): string | undefined;
  /** Every listed path outside the trash (markers included). */
  allPaths: string[];
  /** Changes whenever the listing changed. */
  filesVersion: number;
  sortMode: SortMode;
  setSortMode(m: SortMode): void;
  mtimeOf(path: string): number | undefined;
  refreshFiles(): Promise<void>;
  /**
   * The listing read at the moment of the call (`allPaths`, `files`), and
   * `checked`, which waits until it is checked against the vault's folders
   * when the tree still shows the saved listing of the last start (rejects
   * when the vault cannot be listed).
   */
  listing?: { checked(): Promise<void>; allPaths(): string[]; files(): string[] };
  /**
   * Files the interface itself wrote (path, size in bytes, a note's text when
   * known): the listing takes them without listing the vault again, the
   * content index without reading them back.
   */
  filesWritten?(files: readonly { path: string; size: number; text?: string }[]): void;
  mainNote: NoteView | null;
  splitNote: NoteView | null;
  /** Editor identities: they change when another note is shown, not when the shown note is renamed. */
  mainKey: string;
  splitKey: string;
  /** The text of every note of the active vault (search, graph, backlinks, views). */
  contentIndex: ContentIndex;
  /** Changes whenever the content index changed. */
  indexVersion: number;
  viewMode: "edit" | "read";
  setViewMode(m: "edit" | "read"): void;
  sidebarOpen: boolean;
  toggleSidebar(): void;
  appearance: Appearance;
  setAppearance(a: Appearance): void;
  toggleTheme(): void;
  prefs: Preferences;
  setPreferences(p: Preferences): void;
  mobile: boolean;
  tabs: string[];
  activeTab: string | null;
  syncing: boolean;
  /** Typing that has not reached the disk yet (an editor's unreported change or a pending save). */
  savePending?: boolean;
  lastReport: SyncReport | null;
  /** How far a long run's transfers are (read by the status bar's sync item). */
  syncProgress?: ProgressSource;
  sessionExpired: boolean;
  /** The signed-in client (server history, pairing codes, server trash) and this device's id. */
  client?: ApiClient | null;
  deviceId?: string;
  settingsOpen: boolean;
  setSettingsOpen(open: boolean): void;
  /** Open overlays and dialogs; Escape closes them in a fixed order. */
  overlays: OverlayControl;
  /** A non-note file shown in the editor's place by its viewer, or null. */
  viewerPath: string | null;
  ops: WorkspaceOps;
}

export interface WelcomeProps {
  model: WorkspaceModel;
  onOpenFolder(): void;
  onImport(): void;
  onBlank(): void;
  onSkip(): void;
  onLogin(): void;
}

export interface LoginProps {
  model: WorkspaceModel;
  mobile: boolean;
  onCancel(): void;
  onLogin(serverUrl: string, email: string, password: string): Promise<void>;
  onPairingLogin(serverUrl: string, userId: number, access: string, refresh: string): Promise<void>;
}

export interface RootViews {
  welcome(p: WelcomeProps): ReactElement;
  login(p: LoginProps): ReactElement;
  workspace(p: { model: WorkspaceModel }): ReactElement;
  mobile(p: { model: WorkspaceModel }): ReactElement;
}
