// The persisted client record: the signed-in account and the registry of
// vaults this device knows, each with its place of storage and sync state.
// Reading never fails: malformed stored values fall back to defaults.

import type { TokenPair } from "./api";
import { privateDirName } from "./opfs";
import { TokenSealer, type SealedTokens } from "./token-seal";

export const STATE_KEY = "pelnik.desktop.state.v1";
export const ACTIVE_VAULT_KEY = "pelnik.activeVault";
export const LAST_OPEN_PREFIX = "pelnik.lastOpen.";

export interface Account {
  serverUrl: string;
  email: string;
  userId: number;
  deviceId: string;
  tokens: TokenPair;
}

export interface VaultState {
  id: number;
  name: string;
  cursor: number;
  versions: Record<string, number>;
  bases: Record<string, string>;
  assets?: Record<string, string>;
  tombstones?: Record<string, number>;
  localPath?: string;
  localLabel?: string;
  syncedAt?: string;
  reconciledAt?: number;
  reconcileDue?: boolean;
  /**
   * A first sync of this vault started uploading: blobs may be on the server
   * without a change naming them yet, so a later run asks the server before
   * uploading a path it does not know. Cleared once a push half sent and got
   * answers for everything it uploaded.
   */
  uploadsStarted?: boolean;
  /** Normalised server URL the sync state was made with (server vaults). */
  serverUrl?: string;
  /** User id the sync state was made with (server vaults). */
  userId?: number;
  /** Set on a local vault kept from another account's vault; such a vault is not linked automatically. */
  releasedFrom?: { serverUrl: string; userId: number; id: number };
  /**
   * The private-storage location ("opfs://...") a folder-bound vault had before
   * it was bound: its earlier files, trash and history stay there, and no
   * other vault may take that folder over.
   */
  privatePath?: string;
  /** Conflict copies pulled from another device: copy path -> the device id that wrote it. */
  copyWriters?: Record<string, string>;
}

export interface AppState {
  account?: Account;
  vaults: Record<string, VaultState>;
}

export const BUILTIN_VAULT_ID = -1;
export const BUILTIN_VAULT_NAME = "我的笔记";

// ---------------------------------------------------------------------------
// Reading stored values defensively

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);

/** The stored record's object, null when there is none or it cannot be read. */
function parseRecord(text: string | null): Obj | null {
  try {
    const raw: unknown = text ? JSON.parse(text) : null;
    return isObj(raw) ? raw : null;
  } catch {
    return null;
  }
}
const isInt = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v);

function numMap(v: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (isObj(v)) for (const [k, x] of Object.entries(v)) if (typeof x === "number" && Number.isFinite(x)) out[k] = x;
  return out;
}

function strMap(v: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (isObj(v)) for (const [k, x] of Object.entries(v)) if (typeof x === "string") out[k] = x;
  return out;
}

function readVault(key: string, v: unknown): VaultState | null {
  if (!isObj(v)) return null;
  const id = isInt(v.id) && v.id !== 0 ? v.id : Number(key);
  if (!Number.isInteger(id) || id === 0 || String(id) !== key) return null;
  const out: VaultState = {
    id,
    name: typeof v.name === "string" ? v.name : String(id),
    cursor: typeof v.cursor === "number" && Number.isFinite(v.cursor) && v.cursor >= 0 ? Math.floor(v.cursor) : 0,
    versions: numMap(v.versions),
    bases: strMap(v.bases),
  };
  if (isObj(v.assets)) out.assets = strMap(v.assets);
  if (isObj(v.tombstones)) out.tombstones = numMap(v.tombstones);
  if (typeof v.localPath === "string") out.localPath = v.localPath;
  if (typeof v.localLabel === "string") out.localLabel = v.localLabel;
  if (typeof v.syncedAt === "string") out.syncedAt = v.syncedAt;
  if (typeof v.reconciledAt === "number" && Number.isFinite(v.reconciledAt)) out.reconciledAt = v.reconciledAt;
  if (typeof v.reconcileDue === "boolean") out.reconcileDue = v.reconcileDue;
  if (v.uploadsStarted === true) out.uploadsStarted = true;
  if (typeof v.serverUrl === "string") out.serverUrl = v.serverUrl;
  if (isInt(v.userId)) out.userId = v.userId;
  const rf = v.releasedFrom;
  if (isObj(rf) && typeof rf.serverUrl === "string" && isInt(rf.userId) && isInt(rf.id)) {
    out.releasedFrom = { serverUrl: rf.serverUrl, userId: rf.userId, id: rf.id };
  }
  if (typeof v.privatePath === "string" && v.privatePath.startsWith("opfs://")) out.privatePath = v.privatePath;
  if (isObj(v.copyWriters)) out.copyWriters = strMap(v.copyWriters);
  return out;
}

interface StoredAccount {
  account: Omit<Account, "tokens">;
  sealed?: unknown;
  clear?: TokenPair;
}

function readAccount(v: unknown): StoredAccount | null {
  if (!isObj(v) || typeof v.serverUrl !== "string" || v.serverUrl === "") return null;
  const account = {
    serverUrl: v.serverUrl,
    email: typeof v.email === "string" ? v.email : "",
    userId: isInt(v.userId) ? v.userId : 0,
    deviceId: typeof v.deviceId === "string" ? v.deviceId : "",
  };
  const out: StoredAccount = { account };
  if (v.sealedTokens !== undefined) out.sealed = v.sealedTokens;
  const t = v.tokens;
  if (isObj(t) && typeof t.access === "string" && typeof t.refresh === "string") out.clear = { access: t.access, refresh: t.refresh };
  return out;
}

function parseStored(text: string | null): { account: StoredAccount | null; vaults: Record<string, VaultState> } {
  let raw: unknown = null;
  if (text) {
    try {
      raw = JSON.parse(text);
    } catch {
      raw = null;
    }
  }
  const vaults: Record<string, VaultState> = {};
  if (!isObj(raw)) return { account: null, vaults };
  if (isObj(raw.vaults)) {
    for (const [k, v] of Object.entries(raw.vaults)) {
      const rec = readVault(k, v);
      if (rec) vaults[k] = rec;
    }
  }
  return { account: readAccount(raw.account), vaults };
}

// ---------------------------------------------------------------------------
// Sync state across tabs

/** The fields a sync run writes into a vault record: they go together, with their cursor. */
const SYNC_FIELDS = ["cursor", "versions", "bases", "assets", "tombstones", "syncedAt", "reconciledAt", "reconcileDue", "uploadsStarted"] as const;

/** What says two records of a vault hold the sync state of one server vault, in one place, and how far it went. */
export type SyncIdentity = Pick<VaultState, "id" | "cursor" | "serverUrl" | "userId" | "syncedAt">;

export function syncIdentity(v: VaultState): SyncIdentity {
  return { id: v.id, cursor: v.cursor, serverUrl: v.serverUrl, userId: v.userId, syncedAt: v.syncedAt };
}

/** Whether two records sync the same server vault to the same place (their states can be compared by cursor). */
export function sameSyncIdentity(a: SyncIdentity, b: SyncIdentity): boolean {
  return a.id === b.id && a.serverUrl === b.serverUrl && a.userId === b.userId && a.syncedAt === b.syncedAt;
}

/** A stored record's identity, read without its maps (they run to 10,000 entries). */
function storedIdentity(k: string, v: Obj): SyncIdentity {
  return {
    id: isInt(v.id) ? v.id : Number(k),
    cursor: typeof v.cursor === "number" && Number.isFinite(v.cursor) ? v.cursor : 0,
    serverUrl: typeof v.serverUrl === "string" ? v.serverUrl : undefined,
    userId: isInt(v.userId) ? v.userId : undefined,
    syncedAt: typeof v.syncedAt === "string" ? v.syncedAt : undefined,
  };
}

/** Whether `a` holds the sync state of `b`'s server vault and place, synced further. */
function isAhead(a: SyncIdentity, b: SyncIdentity): boolean {
  return sameSyncIdentity(a, b) && a.cursor > b.cursor;
}

// ---------------------------------------------------------------------------
// The store

function defaultStorage(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

/** The session a store last read or wrote: the pair this page knows to be the stored one. */
interface KnownSession {
  serverUrl: string;
  userId: number;
  pair: TokenPair;
}

function sameSession(k: KnownSession, a: Pick<Account, "serverUrl" | "userId">): boolean {
  return k.serverUrl === a.serverUrl && k.userId === a.userId;
}

export class AppStateStore {
  private chain: Promise<void> = Promise.resolve();
  private lastSealed: { pair: TokenPair; sealed: SealedTokens } | null = null;
  /**
   * Other tabs of the profile write this record too. A save whose token pair
   * is the one this page last read or wrote changed nothing of the session:
   * it keeps the stored account as it stands, which may hold a pair another
   * tab rotated since, or no account at all after a sign-out there. Only a
   * pair this page got itself (a sign-in, a rotation) replaces the stored one.
   * Undefined until the first read: a page that never read writes what it has.
   */
  private known: KnownSession | null | undefined = undefined;

  private knowAccount(acc: Account | undefined | null) {
    this.known = acc ? { serverUrl: acc.serverUrl, userId: acc.userId, pair: { ...acc.tokens } } : null;
  }

  constructor(
    readonly storage: Storage | null = defaultStorage(),
    readonly sealer: TokenSealer = new TokenSealer(),
  ) {}

  private readText(): string | null {
    try {
      return this.storage?.getItem(STATE_KEY) ?? null;
    } catch {
      return null;
    }
  }

  private async sealed(pair: TokenPair): Promise<SealedTokens | null> {
    const last = this.lastSealed;
    if (last && last.pair.access === pair.access && last.pair.refresh === pair.refresh) return last.sealed;
    try {
      const sealed = await this.sealer.seal(pair);
      this.lastSealed = { pair: { ...pair }, sealed };
      return sealed;
    } catch {
      // Without WebCrypto the pair is not stored at all, never in clear.
      return null;
    }
  }

  /** Runs writes one after another, in call order. */
  private enqueue(job: () => Promise<void>): Promise<void> {
    const p = this.chain.then(job);
    this.chain = p.catch(() => undefined);
    return p;
  }

  /**
   * Reads the stored record. A record that still holds the token pair in
   * clear text is rewritten with the pair protected.
   */
  async load(): Promise<AppState> {
    await this.chain;
    const parsed = parseStored(this.readText());
    const state: AppState = { vaults: parsed.vaults };
    const acc = parsed.account;
    if (acc) {
      let tokens: TokenPair = { access: "", refresh: "" };
      if (acc.sealed !== undefined) {
        tokens = (await this.sealer.open(acc.sealed)) ?? tokens;
      } else if (acc.clear) {
        tokens = acc.clear;
      }
      state.account = { ...acc.account, tokens };
      if (acc.clear) {
        this.known = undefined;
        await this.save(state);
      }
    }
    this.knowAccount(state.account);
    return state;
  }

  /** The stored account alone, token pair opened (null when nobody is signed in); what another tab rotated shows here. */
  async readSession(): Promise<Account | null> {
    await this.chain;
    // The account alone: another tab's every save of the record may ask this.
    const raw = this.rawRecord();
    const acc = raw ? readAccount(raw.account) : null;
    if (!acc) {
      this.known = null;
      return null;
    }
    let tokens: TokenPair = { access: "", refresh: "" };
    if (acc.sealed !== undefined) tokens = (await this.sealer.open(acc.sealed)) ?? tokens;
    else if (acc.clear) tokens = acc.clear;
    const account = { ...acc.account, tokens };
    this.knowAccount(account);
    return account;
  }

  /**
   * Stores a pair this page just got from a refresh into the stored account
   * of that server and user, leaving the rest of the record as it stands.
   * Gives false, storing nothing, when that account is no longer stored.
   */
  storeTokens(serverUrl: string, userId: number, pair: TokenPair): Promise<boolean> {
    let stored = false;
    return this.enqueue(async () => {
      const raw = this.rawRecord();
      const acc = raw ? readAccount(raw.account) : null;
      if (!raw || !acc || acc.account.serverUrl !== serverUrl || acc.account.userId !== userId) return;
      const sealed = await this.sealed(pair);
      const rec: Obj = { ...(raw.account as Obj) };
      delete rec.tokens;
      if (sealed) rec.sealedTokens = sealed;
      else delete rec.sealedTokens;
      this.storage?.setItem(STATE_KEY, JSON.stringify({ ...raw, account: rec }));
      this.known = { serverUrl, userId, pair: { ...pair } };
      stored = true;
    }).then(() => stored);
  }

  private rawRecord(): Obj | null {
    return parseRecord(this.readText());
  }

  /**
   * The vaults' sync identities in `stored` when it is the text this page
   * wrote last (known without parsing a record of a million characters);
   * undefined otherwise.
   */
  private knownIdentities(stored: string | null): Map<string, SyncIdentity> | undefined {
    const last = this.lastText;
    return stored !== null && last?.identities && stored === last.text ? last.identities : undefined;
  }

  /**
   * The vault record of `live`'s vault stored now, as another tab may have
   * left it, where it synced further than `live` (see `sameSyncIdentity`);
   * else null.
   */
  storedVaultAhead(live: VaultState): VaultState | null {
    const text = this.readText();
    const known = this.knownIdentities(text);
    if (known) {
      const theirs = known.get(String(live.id));
      if (!theirs || !isAhead(theirs, syncIdentity(live))) return null;
    }
    const raw = parseRecord(text);
    const k = String(live.id);
    const v = raw && isObj(raw.vaults) ? raw.vaults[k] : undefined;
    if (!isObj(v) || !isAhead(storedIdentity(k, v), syncIdentity(live))) return null;
    return readVault(k, v);
  }

  /**
   * The vaults' text to store: where the stored record of a vault went on
   * syncing further than the record being saved (another tab of the profile
   * ran since this one last read it), its sync state stays. A record one run
   * behind would roll the cursor back: the next run would pull again what was
   * pulled, with versions that no longer match the files.
   */
  private keepingNewerSync(stored: string | null, vaultsText: string, saving: Map<string, SyncIdentity>): { text: string; identities: Map<string, SyncIdentity> } {
    const known = this.knownIdentities(stored);
    const behind = ([k, mine]: [string, SyncIdentity]) => {
      const theirs = known?.get(k);
      return theirs !== undefined && isAhead(theirs, mine);
    };
    if (known && ![...saving].some(behind)) return { text: vaultsText, identities: saving };
    const raw = parseRecord(stored);
    if (!raw || !isObj(raw.vaults)) return { text: vaultsText, identities: saving };
    const newer: [string, Obj][] = [];
    const identities = new Map(saving);
    for (const [k, mine] of saving) {
      const theirs = raw.vaults[k];
      if (!isObj(theirs)) continue;
      const id = storedIdentity(k, theirs);
      if (isAhead(id, mine)) {
        newer.push([k, theirs]);
        identities.set(k, id);
      }
    }
    if (newer.length === 0) return { text: vaultsText, identities };
    const vaults = JSON.parse(vaultsText) as Record<string, Obj>;
    for (const [k, theirs] of newer) {
      const v = vaults[k];
      if (!isObj(v)) continue;
      for (const f of SYNC_FIELDS) {
        if (theirs[f] === undefined) delete v[f];
        else v[f] = theirs[f];
      }
    }
    return { text: JSON.stringify(vaults), identities };
  }

  /** Writes the whole record; the token pair is stored sealed. */
  save(state: AppState): Promise<void> {
    // The snapshot is taken now, so later changes of the live copy wait for their own save.
    const vaultsText0 = JSON.stringify(state.vaults ?? {});
    const saving = new Map(Object.entries(state.vaults ?? {}).map(([k, v]) => [k, syncIdentity(v)] as const));
    const account = state.account ? { ...state.account, tokens: { ...state.account.tokens } } : undefined;
    const made = Object.values(state.vaults ?? {}).map((v) => [v, recordChanges(v)] as const);
    return this.enqueue(async () => {
      const stored = this.readText();
      const { text: vaultsText, identities } = this.keepingNewerSync(stored, vaultsText0, saving);
      let accountText = "";
      const k = this.known;
      if ((!account && k === null) || (account && k && sameSession(k, account) && k.pair.access === account.tokens.access && k.pair.refresh === account.tokens.refresh)) {
        // This page signed nobody out (it knew no account), or nothing of the
        // session changed here: the stored account stays as another tab may
        // have left it (a sign-in, a rotated pair).
        const storedAccount = this.storedAccountText(stored);
        this.write(stored, this.compose(storedAccount, vaultsText), storedAccount, identities);
        return;
      }
      // The account as a later read of this text would find it.
      let keptAccount: string | null = null;
      if (account) {
        const { tokens, ...rest } = account;
        const rec: Obj = { ...rest };
        if (tokens.access !== "" || tokens.refresh !== "") {
          const sealed = await this.sealed(tokens);
          if (sealed) rec.sealedTokens = sealed;
        }
        accountText = JSON.stringify(rec);
        if (readAccount(rec)) keptAccount = accountText;
      }
      const text = this.compose(account ? accountText : null, vaultsText);
      // Read again: the sealing let other work in. The sync state of a text
      // another tab wrote meanwhile is not known here, so the next save parses it.
      const now = this.readText();
      this.write(now, text, keptAccount, now === stored ? identities : undefined);
      this.knowAccount(account);
    }).then(() => {
      for (const [v, n] of made) markRecordStored(v, n);
    });
  }

  /**
   * The last record this store wrote or read whole, with its account as
   * JSON (null: none). A sync run saves the record several times, and at
   * 10,000 notes it is about a million characters: parsing it back for the
   * account alone, and writing it again unchanged, cost a loaded page most
   * of a second per run.
   */
  private lastText: { text: string; account: string | null; identities?: Map<string, SyncIdentity> } | null = null;

  /**
   * The record's text from its parts: the last text again when its parts are
   * the same, so comparing it with the stored text needs no new million
   * characters built first.
   */
  private composed: { account: string | null; vaults: string; text: string } | null = null;

  private compose(account: string | null, vaults: string): string {
    const last = this.composed;
    if (last && last.account === account && last.vaults === vaults) return last.text;
    const text = account !== null ? `{"account":${account},"vaults":${vaults}}` : `{"vaults":${vaults}}`;
    this.composed = { account, vaults, text };
    return text;
  }

  /** The account of the stored record `stored` as JSON, null when it holds none (or cannot be read). */
  private storedAccountText(stored: string | null): string | null {
    const last = this.lastText;
    if (stored !== null && last !== null && stored === last.text) return last.account;
    const raw = parseRecord(stored);
    return raw && readAccount(raw.account) ? JSON.stringify(raw.account) : null;
  }

  /** Stores `text` unless the stored record (`stored`) is that text already. */
  private write(stored: string | null, text: string, account: string | null, identities?: Map<string, SyncIdentity>): void {
    if (stored !== text) this.storage?.setItem(STATE_KEY, text);
    this.lastText = { text, account, identities };
  }

  /** Removes the account and keeps every vault with its sync state. */
  clearAccount(): Promise<void> {
    return this.enqueue(async () => {
      const out: Obj = { ...(parseRecord(this.readText()) ?? {}) };
      delete out.account;
      if (!isObj(out.vaults)) out.vaults = {};
      this.storage?.setItem(STATE_KEY, JSON.stringify(out));
      this.known = null;
    });
  }
}

let defaultStore: AppStateStore | null = null;
function store(): AppStateStore {
  if (!defaultStore) defaultStore = new AppStateStore();
  return defaultStore;
}

export function loadAppState(): Promise<AppState> {
  return store().load();
}
export function saveAppState(state: AppState): Promise<void> {
  return store().save(state);
}
export function clearAccount(): Promise<void> {
  return store().clearAccount();
}

// ---------------------------------------------------------------------------
// Active vault and last open note

export function loadActiveVaultId(st: Storage | null = defaultStorage()): number | null {
  let raw: string | null = null;
  try {
    raw = st?.getItem(ACTIVE_VAULT_KEY) ?? null;
  } catch {
    return null;
  }
  if (raw === null || raw.trim() === "") return null;
  const n = Number(raw);
  return Number.isFinite(n) && n !== 0 ? n : null;
}

export function saveActiveVaultId(id: number | null, st: Storage | null = defaultStorage()) {
  try {
    if (id === null) st?.removeItem(ACTIVE_VAULT_KEY);
    else st?.setItem(ACTIVE_VAULT_KEY, String(id));
  } catch {
    // kept for this session only
  }
}

export function lastOpenNote(vaultId: number, st: Storage | null = defaultStorage()): string | null {
  try {
    return st?.getItem(LAST_OPEN_PREFIX + vaultId) ?? null;
  } catch {
    return null;
  }
}

export function setLastOpenNote(vaultId: number, path: string | null, st: Storage | null = defaultStorage()) {
  try {
    if (path === null) st?.removeItem(LAST_OPEN_PREFIX + vaultId);
    else st?.setItem(LAST_OPEN_PREFIX + vaultId, path);
  } catch {
    // ignored
  }
}

export function noteToReopen(stored: string | null, notes: readonly string[], openNow: string | null): string | null {
  if (openNow || !stored) return null;
  const low = stored.toLowerCase();
  if (!low.endsWith(".md") && !low.endsWith(".markdown")) return null;
  return notes.includes(stored) ? stored : null;
}

// ---------------------------------------------------------------------------
// Vault records

export function newVaultState(id: number, name: string): VaultState {
  return { id, name, cursor: 0, versions: {}, bases: {}, localPath: "opfs://" + id };
}

export function builtinVault(): VaultState {
  return { ...newVaultState(BUILTIN_VAULT_ID, BUILTIN_VAULT_NAME), localPath: "opfs://local" };
}

export function withDefaultVault(state: AppState): AppState {
  if (state.vaults[String(BUILTIN_VAULT_ID)]) return state;
  // A linked vault may have adopted the built-in vault's folder ("vault--1"):
  // a new built-in vault then takes a folder of its own.
  const used = claimedPrivateDirs(state.vaults);
  const rec = builtinVault();
  for (let k = 2; used.has(privateDirName(rec)); k++) rec.localPath = `opfs://${BUILTIN_VAULT_ID}~${k}`;
  return { ...state, vaults: { ...state.vaults, [String(BUILTIN_VAULT_ID)]: rec } };
}

/**
 * The private-storage folders that registered vaults hold (other than the
 * vault `except`): the folder of each private vault, and the earlier folder
 * a folder-bound vault returns to when unbound.
 */
export function claimedPrivateDirs(vaults: Record<string, VaultState>, except?: number): Set<string> {
  const out = new Set<string>();
  for (const v of Object.values(vaults)) {
    if (v.id === except) continue;
    if (!isBoundFolder(v)) out.add(privateDirName(v));
    else if (v.privatePath) out.add(privateDirName({ id: v.id, localPath: v.privatePath }));
  }
  return out;
}

/**
 * A private-storage location for vault `id` that is its own: "opfs://<id>",
 * else "opfs://<id>~<k>" with the smallest k from 2, skipping folders that
 * another registered vault holds and folders that still hold files of some
 * earlier vault (`occupied`; they are never adopted).
 */
export async function freePrivateLocation(
  id: number,
  claimed: ReadonlySet<string>,
  occupied: (location: string) => Promise<boolean>,
): Promise<string> {
  let location = "opfs://" + id;
  for (let k = 2; claimed.has(privateDirName({ id, localPath: location })) || (await occupied(location)); k++) {
    location = `opfs://${id}~${k}`;
  }
  return location;
}

export function newLocalVaultId(vaults: Record<string, VaultState>): number {
  let min = 0;
  for (const v of Object.values(vaults)) if (v.id < min) min = v.id;
  return min < 0 ? min - 1 : -1;
}

export function isBoundFolder(v: Pick<VaultState, "localPath">): boolean {
  const lp = v.localPath ?? "";
  return lp !== "" && !lp.startsWith("opfs://");
}

/** The target with the local vault's newer versions, their bases and its tombstones. */
export function mergeSyncMaps(local: VaultState, target: VaultState): VaultState {
  const versions = { ...target.versions };
  const bases = { ...target.bases };
  for (const [path, ver] of Object.entries(local.versions)) {
    if (!(path in versions) || versions[path] < ver) {
      versions[path] = ver;
      bases[path] = local.bases[path] ?? "";
    }
  }
  return {
    ...target,
    cursor: Math.max(local.cursor, target.cursor),
    versions,
    bases,
    tombstones: { ...(target.tombstones ?? {}), ...(local.tombstones ?? {}) },
  };
}

// ---------------------------------------------------------------------------
// Changes of a record's sync state, counted where they are made

/**
 * Per record object: how many changes of its sync state were marked, and how
 * many of them the last stored record held. Kept beside the record, never in
 * it: a store of a 10,000-note record costs tens of milliseconds, so a run
 * that changed nothing stores nothing, and comparing the record with a copy
 * would cost as much as storing it.
 */
const marks = new WeakMap<VaultState, { made: number; stored: number }>();

/** Marks a change of `v`'s sync state (cursor, versions, bases, assets, tombstones and the fields beside them). */
export function markRecordChanged(v: VaultState): void {
  const m = marks.get(v);
  if (m) m.made++;
  else marks.set(v, { made: 1, stored: 0 });
}

/** How many changes of `v` were marked so far. */
export function recordChanges(v: VaultState): number {
  return marks.get(v)?.made ?? 0;
}

/** A store of `v` taken after `made` of its changes landed. */
export function markRecordStored(v: VaultState, made: number): void {
  const m = marks.get(v);
  if (m && made > m.stored) m.stored = made;
}

/** Whether `v` holds a marked change that no store has landed yet (a failed one, say). */
export function recordUnstored(v: VaultState): boolean {
  const m = marks.get(v);
  return m !== undefined && m.made > m.stored;
}

/** Brings the sync engine's results into another record (by reference). */
export function copySyncMaps(into: VaultState, from: VaultState) {
  if (into === from) return;
  markRecordChanged(into);
  into.cursor = from.cursor;
  into.versions = from.versions;
  into.bases = from.bases;
  into.assets = from.assets;
  into.tombstones = from.tombstones;
  into.syncedAt = from.syncedAt;
  into.reconciledAt = from.reconciledAt;
  into.reconcileDue = from.reconcileDue;
  into.uploadsStarted = from.uploadsStarted;
}
