// Home-screen shortcuts and widgets on Android: builds the records the
// launcher plugin reads, decides when to send them, and turns what the user
// did on the home screen back into the interface's own actions.
import { noteTitle } from "../editor/links";
import { collectTasks, isIndexedNote, plainPreview, type TodoItem } from "../sync/content-index";
import { bridgeErrorText, getShell, type LarkoShell } from "../sync/shell";
import type { FileMeta } from "../sync/vault-io";
import { isTextNotePath } from "../sync/vault-io";

export const LAUNCHER_PLUGIN = "pelnik-launcher";
export const PUBLISH_DEBOUNCE_MS = 800;
export const ACTION_MAX_AGE_MS = 120_000;
const RECENT_LIMIT = 8;
const OPEN_SHORTCUTS = 2;
const TASK_LIMIT = 40;
export const DELETED_PREVIEW = "（这篇笔记已被删除或移走）";

export interface ShortcutSpec { kind: "new" | "daily" | "open"; label: string; path: string; vaultId: number }
export interface RecentNote { vaultId: number; path: string; title: string; mtime: number }
export interface NoteList { vaultId: number; root: string; items: RecentNote[] }
export interface NoteSnapshot { vaultId: number; path: string; title: string; preview: string; mtime: number; recent: boolean }
export interface TodoSnapshot { vaultId: number; root: string; items: TodoItem[] }
export interface RebindOp { from: string; to: string; fromVaultId: number; toVaultId: number }
export interface LaunchAction { kind: "app" | "open" | "new" | "daily"; vaultId: number; path: string; at?: number }
export interface TickedTask extends TodoItem { vaultId: number }

// The plugin's readers take whole 64-bit numbers only; anything else would
// fail the whole command. Beyond 2^53 JSON would carry an exponent.
function whole(n: unknown): number {
  if (typeof n !== "number" || !Number.isFinite(n)) return 0;
  return Math.max(-Number.MAX_SAFE_INTEGER, Math.min(Number.MAX_SAFE_INTEGER, Math.trunc(n)));
}

// Strict JSON readers refuse half of a surrogate pair; such text can only
// come from a damaged name or a cut, and shows as a replacement mark.
const loneSurrogate = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
function text(s: string): string {
  return s.replace(loneSurrogate, "\ufffd");
}

export function shortcutSpecs(vaultId: number, recent: readonly string[], exists: (p: string) => boolean): ShortcutSpec[] {
  const open = recent
    .filter((p) => isTextNotePath(p) && exists(p))
    .slice(0, OPEN_SHORTCUTS)
    .map((path): ShortcutSpec => ({ kind: "open", label: text(noteTitle(path)), path: text(path), vaultId: whole(vaultId) }));
  return [
    { kind: "new", label: "新建笔记", path: "", vaultId: 0 },
    { kind: "daily", label: "今日日记", path: "", vaultId: 0 },
    ...open,
  ];
}

function recentNote(vaultId: number, path: string, mtimeOf: (p: string) => number | undefined): RecentNote {
  return { vaultId: whole(vaultId), path: text(path), title: text(noteTitle(path)), mtime: Math.max(0, whole(mtimeOf(path))) };
}

export function recentNotes(vaultId: number, recent: readonly string[], exists: (p: string) => boolean, mtimeOf: (p: string) => number | undefined): RecentNote[] {
  return recent.filter((p) => isTextNotePath(p) && exists(p)).slice(0, RECENT_LIMIT).map((p) => recentNote(vaultId, p, mtimeOf));
}

export function noteList(vaultId: number, root: string | null | undefined, notes: readonly string[], mtimeOf: (p: string) => number | undefined): NoteList {
  return { vaultId: whole(vaultId), root: text(root ?? ""), items: notes.filter(isIndexedNote).map((p) => recentNote(vaultId, p, mtimeOf)) };
}

export function noteSnapshot(vaultId: number, path: string, body: string, mtime: number | undefined, recent: boolean, now: number): NoteSnapshot {
  const m = whole(mtime);
  return { vaultId: whole(vaultId), path: text(path), title: text(noteTitle(path)), preview: text(plainPreview(body)), mtime: m > 0 ? m : whole(now), recent };
}

export function deletedSnapshot(vaultId: number, path: string): NoteSnapshot {
  return { vaultId: whole(vaultId), path: text(path), title: text(noteTitle(path)), preview: DELETED_PREVIEW, mtime: 0, recent: false };
}

export function todoSnapshot(vaultId: number, root: string | null | undefined, docs: readonly { path: string; content: string }[], mtimeOf: (p: string) => number | undefined): TodoSnapshot {
  const items = collectTasks(docs, (p) => whole(mtimeOf(p)), noteTitle, TASK_LIMIT).map((t) => ({
    path: text(t.path),
    title: text(t.title),
    line: whole(t.line),
    raw: text(t.raw),
    text: text(t.text),
  }));
  return { vaultId: whole(vaultId), root: text(root ?? ""), items };
}

export function rebindOps(vaultId: number, moves: readonly { from: string; to: string }[]): RebindOp[] {
  return moves.map((m) => ({ fromVaultId: whole(vaultId), from: text(m.from), toVaultId: whole(vaultId), to: text(m.to) }));
}

/** Only inside the native shell on Android; the desktop plugin refuses every command. */
export function launcherActive(userAgent: string, shell: LarkoShell | null): boolean {
  return shell !== null && /android/i.test(userAgent);
}

export interface LauncherPlugin {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export function shellLauncherPlugin(shell: LarkoShell): LauncherPlugin {
  return {
    invoke: (cmd, args) => shell.invoke(cmd, args ?? {}, LAUNCHER_PLUGIN),
    // The plugin's own subscription first, then the page-side channel its events arrive on.
    listen: async (event, handler) => {
      await shell.invoke("register_listener", { event }, LAUNCHER_PLUGIN);
      const off = await shell.listen(`plugin:${LAUNCHER_PLUGIN}:${event}`, handler);
      return () => {
        off();
        shell.invoke("remove_listener", { event }, LAUNCHER_PLUGIN).catch(() => {});
      };
    },
  };
}

/** What the interface currently shows; handed to `update` whenever any of it changes. */
export interface LauncherInputs {
  vaultId: number | null;
  root: string;
  /** Paths of the vault's note list. */
  notes: readonly string[];
  loaded: boolean;
  stamps: readonly FileMeta[];
  recent: readonly string[];
  openPath: string | null;
  openText: string;
  docs: readonly { path: string; content: string }[];
  indexReady: boolean;
}

export type ToastKind = "ok" | "info" | "error";

export interface LauncherActions {
  canSwitchVault(vaultId: number): boolean;
  switchVault(vaultId: number): void;
  knowsVault(vaultId: number): boolean;
  createNote(): void;
  openDaily(): void;
  openInTab(path: string): void;
  toast(text: string, kind: ToastKind): void;
  /** Ticks the task and saves; false when the line no longer holds it. */
  toggleTask(path: string, line: number, raw: string): Promise<boolean>;
  readText(path: string): Promise<string>;
  log(message: string, error: unknown): void;
  now(): number;
  /** The index's notes as they are now: after a tick, before the inputs catch up. */
  currentDocs?(): readonly { path: string; content: string }[];
}

const EMPTY: LauncherInputs = { vaultId: null, root: "", notes: [], loaded: false, stamps: [], recent: [], openPath: null, openText: "", docs: [], indexReady: false };

export class LauncherBridge {
  readonly enabled: boolean;
  private s: LauncherInputs = EMPTY;
  private timers = new Map<string, ReturnType<typeof setTimeout>>();
  private action: LaunchAction | null = null;
  // undefined until a switch is made, so an action without a time still gets its one switch.
  private switchedForAt: number | null | undefined = undefined;
  private lastList: string | null = null;
  private lastTodos: string | null = null;
  private sentStamps = new Map<string, string>();
  private unlisten: (() => void)[] = [];
  private stopped = false;
  // Lookups by path, rebuilt when their list changes: a vault of 10,000 notes
  // must not be searched once per note.
  private noteSet = new Set<string>();
  private stampMap = new Map<string, FileMeta>();

  constructor(private readonly plugin: LauncherPlugin | null, private readonly act: LauncherActions) {
    this.enabled = plugin !== null;
  }

  static forPage(act: LauncherActions): LauncherBridge {
    const shell = getShell();
    const ua = typeof navigator === "undefined" ? "" : navigator.userAgent;
    return new LauncherBridge(launcherActive(ua, shell) && shell ? shellLauncherPlugin(shell) : null, act);
  }

  get hasPendingAction(): boolean {
    return this.action !== null;
  }

  async start(): Promise<void> {
    const p = this.plugin;
    if (!p) return;
    await this.fetchAction();
    try {
      this.keep(await p.listen("launch", () => void this.fetchAction()));
      await this.fetchAction();
    } catch (e) {
      this.act.log("监听桌面动作失败", e);
    }
    try {
      this.keep(await p.listen("todo", (payload) => void this.handleTick(payload as TickedTask)));
      await p.invoke("set_todo_live", { live: true });
    } catch (e) {
      this.act.log("监听待办勾选失败", e);
    }
  }

  private keep(un: () => void) {
    if (this.stopped) un();
    else this.unlisten.push(un);
  }

  stop(): void {
    this.stopped = true;
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
    for (const un of this.unlisten.splice(0)) un();
    this.plugin?.invoke("set_todo_live", { live: false }).catch(() => {});
  }

  update(next: LauncherInputs): void {
    const prev = this.s;
    this.s = next;
    if (!this.plugin) return;
    if (prev.notes !== next.notes) this.noteSet = new Set(next.notes);
    if (prev.stamps !== next.stamps) this.stampMap = new Map(next.stamps.map((m) => [m.path, m]));
    if (next.vaultId === null) return;
    const vaultChanged = prev.vaultId !== next.vaultId;
    if (vaultChanged) {
      this.lastList = null;
      this.lastTodos = null;
    }
    const notesChanged = vaultChanged || prev.notes !== next.notes || prev.loaded !== next.loaded;
    const stampsChanged = vaultChanged || prev.stamps !== next.stamps;
    if (next.loaded && (notesChanged || stampsChanged || prev.recent !== next.recent)) this.debounce("shortcuts", () => this.publishShortcuts());
    if (next.loaded && (notesChanged || stampsChanged)) this.debounce("list", () => this.publishList());
    if (next.indexReady && (vaultChanged || prev.docs !== next.docs || !prev.indexReady)) this.debounce("todos", () => this.publishTodos(false));
    if (next.openPath && isTextNotePath(next.openPath) && (vaultChanged || prev.openPath !== next.openPath)) {
      void this.send("set_note_snapshot", { snapshot: this.snapshotOf(next.openPath, next.openText, true) }, "更新小部件失败");
    }
    if (next.loaded && (stampsChanged || !prev.loaded)) void this.refreshBound();
    if (!prev.loaded || vaultChanged) void this.takePendingToggles();
    this.runAction();
  }

  private debounce(key: string, fn: () => void) {
    const old = this.timers.get(key);
    if (old !== undefined) clearTimeout(old);
    this.timers.set(key, setTimeout(() => {
      this.timers.delete(key);
      fn();
    }, PUBLISH_DEBOUNCE_MS));
  }

  private async send(cmd: string, args: Record<string, unknown>, failure: string): Promise<unknown> {
    try {
      return await this.plugin!.invoke(cmd, args);
    } catch (e) {
      this.act.log(failure, e);
      return undefined;
    }
  }

  private mtimeOf = (p: string) => this.stampMap.get(p)?.mtime;
  private exists = (p: string) => this.noteSet.has(p);

  private snapshotOf(path: string, text: string, recent: boolean): NoteSnapshot {
    return noteSnapshot(this.s.vaultId ?? 0, path, text, this.mtimeOf(path), recent, this.act.now());
  }

  private publishShortcuts() {
    const { vaultId, recent } = this.s;
    if (vaultId === null) return;
    void this.send("set_shortcuts", { shortcuts: shortcutSpecs(vaultId, recent, this.exists) }, "发布快捷方式失败");
    void this.send("set_recent_notes", { items: recentNotes(vaultId, recent, this.exists, this.mtimeOf) }, "更新最近笔记小部件失败");
  }

  private publishList() {
    if (this.s.vaultId === null) return;
    const list = noteList(this.s.vaultId, this.s.root, this.s.notes, this.mtimeOf);
    const json = JSON.stringify(list);
    if (json === this.lastList) return;
    this.lastList = json;
    void this.send("set_note_list", { list }, "更新笔记列表失败");
  }

  private publishTodos(force: boolean, docs: readonly { path: string; content: string }[] = this.s.docs) {
    if (this.s.vaultId === null) return;
    const snapshot = todoSnapshot(this.s.vaultId, this.s.root, docs, this.mtimeOf);
    const json = JSON.stringify(snapshot);
    if (!force && json === this.lastTodos) return;
    this.lastTodos = json;
    void this.send("set_todo_snapshot", { snapshot }, "更新待办小部件失败");
  }

  private async refreshBound() {
    const vaultId = this.s.vaultId;
    if (vaultId === null) return;
    let bound: { vaultId: number; path: string }[];
    try {
      const got = await this.plugin!.invoke<unknown>("bound_notes");
      bound = Array.isArray(got) ? (got as { vaultId: number; path: string }[]) : [];
    } catch (e) {
      this.act.log("读取小部件绑定失败", e);
      return;
    }
    const orphans = bound.filter((b) => whole(b.vaultId) !== vaultId && !this.act.knowsVault(whole(b.vaultId)) && this.exists(b.path));
    if (orphans.length > 0) {
      const ops = orphans.map((b) => ({ fromVaultId: whole(b.vaultId), from: b.path, toVaultId: vaultId, to: b.path }));
      await this.send("rebind_notes", { ops }, "更新小部件绑定失败");
    }
    const mine = new Set([...bound.filter((b) => whole(b.vaultId) === vaultId).map((b) => b.path), ...orphans.map((b) => b.path)]);
    for (const path of mine) {
      const key = `${vaultId}\n${path}`;
      const meta = this.stampMap.get(path);
      // A deleted note gets its card once, not at every later stamp change.
      const stamp = meta && this.exists(path) ? `${meta.mtime}:${meta.size}` : "gone";
      if (this.sentStamps.get(key) === stamp) continue;
      this.sentStamps.set(key, stamp);
      if (stamp === "gone") {
        await this.send("set_note_snapshot", { snapshot: deletedSnapshot(vaultId, path) }, "更新小部件失败");
        continue;
      }
      try {
        const text = await this.act.readText(path);
        await this.send("set_note_snapshot", { snapshot: this.snapshotOf(path, text, false) }, "更新小部件失败");
      } catch (e) {
        this.sentStamps.delete(key);
        this.act.log("读取被钉笔记失败", e);
      }
    }
  }

  /** After a save: refresh every card of that note. */
  notePersisted(path: string, text: string): void {
    if (!this.plugin || this.s.vaultId === null || !isTextNotePath(path)) return;
    void this.send("set_note_snapshot", { snapshot: this.snapshotOf(path, text, path === this.s.openPath) }, "更新小部件失败");
  }

  remapBindings(moves: readonly { from: string; to: string }[]): void {
    const vaultId = this.s.vaultId;
    if (!this.plugin || vaultId === null || moves.length === 0) return;
    for (const m of moves) this.sentStamps.delete(`${vaultId}\n${m.from}`);
    void this.send("rebind_notes", { ops: rebindOps(vaultId, moves) }, "更新小部件绑定失败");
  }

  async pinToHome(path: string): Promise<void> {
    if (!this.plugin || this.s.vaultId === null) return;
    try {
      const text = path === this.s.openPath ? this.s.openText : await this.act.readText(path);
      const r = await this.plugin.invoke<{ mode?: string; count?: number }>("pin_note_widget", { snapshot: this.snapshotOf(path, text, false) });
      if (r?.mode === "bound") this.act.toast("已显示在桌面上的 " + whole(r.count) + " 张笔记卡片里", "ok");
      else this.act.toast("这台手机不支持一键添加：长按桌面空白处 → 添加小部件 → Larko Note「笔记卡片」，十分钟内添加的卡片会显示这篇", "info");
    } catch (e) {
      this.act.toast("添加到桌面失败：" + bridgeErrorText(e), "error");
    }
  }

  private async fetchAction() {
    try {
      const r = await this.plugin!.invoke<{ action?: Partial<LaunchAction> | null } | null>("take_launch_action");
      const a = r?.action;
      if (!a || typeof a.kind !== "string") return;
      if (typeof a.at === "number" && this.act.now() - a.at > ACTION_MAX_AGE_MS) return;
      this.action = { kind: a.kind as LaunchAction["kind"], vaultId: whole(a.vaultId), path: typeof a.path === "string" ? a.path : "", at: a.at };
      this.runAction();
    } catch (e) {
      this.act.log("领取桌面动作失败", e);
    }
  }

  private runAction() {
    const a = this.action;
    const s = this.s;
    if (!a || s.vaultId === null) return;
    if (a.kind === "app") {
      this.action = null;
      return;
    }
    const at = a.at ?? null;
    if (a.kind === "open" && a.vaultId !== 0 && a.vaultId !== s.vaultId && this.act.canSwitchVault(a.vaultId) && this.switchedForAt !== at) {
      this.switchedForAt = at;
      this.act.switchVault(a.vaultId);
      return;
    }
    if (!s.loaded) return;
    this.action = null;
    if (a.kind === "new") this.act.createNote();
    else if (a.kind === "daily") this.act.openDaily();
    else if (a.kind === "open") {
      if (this.exists(a.path)) this.act.openInTab(a.path);
      else this.act.toast("「" + noteTitle(a.path) + "」已经不在这个库里了", "error");
    }
  }

  private async takePendingToggles() {
    if (!this.plugin || !this.s.loaded) return;
    let items: unknown;
    try {
      items = await this.plugin.invoke("take_pending_toggles");
    } catch (e) {
      this.act.log("领取待办队列失败", e);
      return;
    }
    if (!Array.isArray(items)) return;
    for (const t of items) await this.handleTick(t as TickedTask);
  }

  async handleTick(t: TickedTask): Promise<void> {
    if (!this.plugin || !t || typeof t.path !== "string" || typeof t.raw !== "string") return;
    const v = whole(t.vaultId);
    if (v !== 0 && v !== this.s.vaultId && this.act.knowsVault(v)) {
      this.act.toast("「" + t.text + "」在别的库里，切过去再勾", "info");
      return;
    }
    try {
      const changed = await this.act.toggleTask(t.path, whole(t.line), t.raw);
      if (!changed) this.act.toast("「" + t.text + "」这一行已经变了，没有改", "error");
    } catch (e) {
      this.act.toast("勾选失败：" + bridgeErrorText(e), "error");
    }
    // The widget must not show the ticked task again: the inputs still hold the text before the tick.
    this.publishTodos(true, this.act.currentDocs?.() ?? this.s.docs);
  }
}
