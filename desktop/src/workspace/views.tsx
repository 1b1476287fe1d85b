// The slots the root controller fills: the welcome card, the login screen,
// the desktop workspace and the mobile shell. The login slot is the real
// login screen everywhere; the other stand-ins here already work through the
// controller's operations, and the real views replace them through
// `AppRoot`'s `views` property.

import type { ReactElement } from "react";
import type { VaultState } from "../sync/state";
import type { ApiClient } from "../sync/api";
import type { ContentIndex } from "../sync/content-index";
import type { SortMode } from "../sync/file-list";
import type { VaultIO } from "../sync/vault-io";
import type { Appearance } from "../settings/appearance";
import type { Preferences } from "../settings/preferences";
import type { ConfirmFn, PromptFn } from "./dialogs";
import { Icon } from "./Icon";
import type { SyncReport } from "./syncPort";
import type { ToastFn } from "./toasts";
import { pathTitle } from "../views/titles";
import { LoginFlow } from "../settings/LoginFlow";
import { Welcome as DesktopWelcome, Workspace as DesktopWorkspace } from "./Workspace";

export interface NoteView {
  path: string;
  text: string;
}

export interface WorkspaceOps {
  openNote(path: string, newTab?: boolean): Promise<void>;
  edit(path: string, text: string): void;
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
  upload(): Promise<void>;
  download(): Promise<void>;
  requestLogin(): void;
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
  /** Writes a pending save of the note now. */
  flushSave(path: string): Promise<void>;
  /** Runs `fn` while the sync engine keeps off the path. */
  withPathLock<T>(path: string, fn: () => Promise<T>): Promise<T>;
  toast: ToastFn;
  prompt: PromptFn;
  confirm: ConfirmFn;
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
  emptyDirs: string[];
  /** Every listed path outside the trash (markers included). */
  allPaths: string[];
  /** Changes whenever the listing changed. */
  filesVersion: number;
  sortMode: SortMode;
  setSortMode(m: SortMode): void;
  mtimeOf(path: string): number | undefined;
  refreshFiles(): Promise<void>;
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
  lastReport: SyncReport | null;
  sessionExpired: boolean;
  /** The signed-in client (server history, pairing codes, server trash) and this device's id. */
  client?: ApiClient | null;
  deviceId?: string;
  settingsOpen: boolean;
  setSettingsOpen(open: boolean): void;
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

function TitleBar({ model }: { model: WorkspaceModel }) {
  return (
    <header className="top-bar">
      <div className="tb-crumb">
        <span className="tb-empty">{model.placeholder ? "Larko Note" : model.vault.name}</span>
      </div>
    </header>
  );
}

function Welcome({ model, onBlank, onSkip, onLogin }: WelcomeProps) {
  return (
    <>
      <TitleBar model={model} />
      <main className="app-frame">
        <div className="welcome-mask">
          <section className="welcome-card" aria-labelledby="welcome-title">
            <h1 id="welcome-title">欢迎使用 Larko Note</h1>
            <p className="welcome-sub">本地优先 · 多端同步 · 纯 Markdown。选择一种方式开始：</p>
            <div className="welcome-actions">
              <button type="button" className="btn primary" onClick={onBlank}>
                新建空白笔记
              </button>
              <button type="button" className="btn" onClick={onLogin}>
                登录同步服务器
              </button>
              <button type="button" className="btn" onClick={onSkip}>
                跳过
              </button>
            </div>
          </section>
        </div>
      </main>
    </>
  );
}

function Workspace({ model }: { model: WorkspaceModel }) {
  const { ops, mainNote } = model;
  return (
    <>
      <TitleBar model={model} />
      <main className="app-frame ws">
        {model.sidebarOpen ? (
          <nav className="ws-side" aria-label="文件">
            <button type="button" className="btn" onClick={() => void ops.createNote("")}>
              <Icon name="file-plus" size={16} /> 新建笔记
            </button>
            <ul className="ws-files">
              {model.files.map((p) => (
                <li key={p}>
                  <button type="button" className={mainNote?.path === p ? "ws-file active" : "ws-file"} onClick={() => void ops.openNote(p)}>
                    {pathTitle(p)}
                  </button>
                </li>
              ))}
            </ul>
          </nav>
        ) : null}
        <section className="ws-main">
          {mainNote ? (
            <textarea
              className="ws-editor md-editor"
              aria-label={pathTitle(mainNote.path)}
              value={mainNote.text}
              onChange={(e) => ops.edit(mainNote.path, e.target.value)}
            />
          ) : (
            <div className="ws-empty">{model.placeholder ? "还没有笔记库" : "打开或新建一篇笔记"}</div>
          )}
        </section>
      </main>
      <footer className="ws-status">
        {model.account ? (
          model.sessionExpired ? (
            <button type="button" className="btn" onClick={ops.requestLogin}>
              登录已过期，重新登录
            </button>
          ) : (
            <button type="button" className="btn" disabled={model.syncing} onClick={() => void ops.sync()}>
              <Icon name="sync" size={14} /> 同步
            </button>
          )
        ) : (
          <button type="button" className="btn" onClick={ops.requestLogin}>
            登录
          </button>
        )}
        {model.lastReport?.errors[0] ? <span className="ws-status-error">{model.lastReport.errors[0]}</span> : null}
      </footer>
    </>
  );
}

/** The plain stand-ins, kept for hosts (and tests) that want the minimal views. */
export const StandInViews: RootViews = {
  welcome: (p) => <Welcome {...p} />,
  login: (p) => <LoginFlow onLogin={p.onLogin} onPairLogin={p.onPairingLogin} onCancel={p.onCancel} preferPairing={p.mobile} />,
  workspace: (p) => <Workspace {...p} />,
  mobile: (p) => <Workspace {...p} />,
};

export const DefaultViews: RootViews = {
  ...StandInViews,
  welcome: (p) => <DesktopWelcome {...p} />,
  workspace: (p) => <DesktopWorkspace {...p} />,
};
