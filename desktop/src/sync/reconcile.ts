// Reconciliation of the vault registry with the server's vault list: names,
// vaults deleted elsewhere, vaults of another server or account, and the
// linking of one local vault to a server vault.

import { sameServer, type ApiClient } from "./api";
import { copyVaultFiles } from "./backend";
import { TabPostingIO } from "./tab-io";
import { isInternalPath } from "./vault-io";
import { opfsStorage, privateDirName, type PrivateStorage } from "./opfs";
import {
  claimedPrivateDirs,
  freePrivateLocation,
  isBoundFolder,
  mergeSyncMaps,
  newLocalVaultId,
  newVaultState,
  type AppState,
  type VaultState,
} from "./state";

export interface Identity {
  serverUrl: string;
  userId: number;
}

export interface ReleasedVault {
  id: number;
  name: string;
  keptAs: number | null;
}

export interface VaultListOutcome {
  vaults: Record<string, VaultState>;
  activeId: number | null;
  linked: { from: number; to: number; name: string; copied: number } | null;
  released: ReleasedVault[];
  /** Private-storage folders whose files now live elsewhere. */
  obsoleteStorage: string[];
  /**
   * Removes those folders. Call it after the outcome's map is persisted, so
   * that a page closed in between never loses the only registered copy.
   */
  removeObsolete(): Promise<void>;
}

export interface ReconcileOptions {
  /** Private storage (the browser's by default). */
  storage?: PrivateStorage;
  /** Server and user the client is signed in as; by default the state's account. */
  identity?: Identity;
  /**
   * How many files a vault's private folder holds, where the caller already
   * shows its listing (null: the folder is listed here). A sign-in right
   * after the page opened would otherwise wait for the start's walk of
   * every file's stamp before the server vault is made.
   */
  heldFiles?: (rec: VaultState) => number | null;
}

export function sameIdentity(v: Pick<VaultState, "serverUrl" | "userId">, who: Identity): boolean {
  return typeof v.serverUrl === "string" && v.userId === who.userId && sameServer(v.serverUrl, who.serverUrl);
}

interface ListedVault {
  id: number;
  name: string;
}

function readList(reply: unknown): { listed: ListedVault[]; deleted: number[] } {
  const r = reply as { vaults?: unknown; deleted?: unknown } | null;
  if (!r || typeof r !== "object" || !Array.isArray(r.vaults)) {
    throw new Error("服务端返回的笔记库列表格式不对");
  }
  const listed: ListedVault[] = [];
  for (const v of r.vaults as unknown[]) {
    const o = v as { id?: unknown; name?: unknown } | null;
    if (o && typeof o === "object" && Number.isInteger(o.id) && (o.id as number) > 0) {
      listed.push({ id: o.id as number, name: typeof o.name === "string" ? o.name : String(o.id) });
    }
  }
  const deleted = Array.isArray(r.deleted) ? (r.deleted as unknown[]).filter((x): x is number => Number.isInteger(x)) : [];
  return { listed, deleted };
}

/**
 * A private-storage record whose folder holds nothing yet and belongs to no
 * other vault of the registry: the usual "opfs://<id>", or a suffixed
 * location when that folder still holds files of some earlier vault (they
 * are never adopted) or is another vault's.
 */
async function freshPrivateRecord(storage: PrivateStorage, vaults: Record<string, VaultState>, id: number, name: string): Promise<VaultState> {
  const rec = newVaultState(id, name);
  rec.localPath = await freePrivateLocation(id, claimedPrivateDirs(vaults), (loc) => storage.isOccupied(privateDirName({ id, localPath: loc })));
  return rec;
}

function stamp(rec: VaultState, who: Identity | null): VaultState {
  if (who) {
    rec.serverUrl = who.serverUrl;
    rec.userId = who.userId;
  }
  return rec;
}

export async function reconcileVaultList(
  client: Pick<ApiClient, "listVaults" | "createVault">,
  state: AppState,
  activeId: number | null,
  opts: ReconcileOptions = {},
): Promise<VaultListOutcome> {
  const storage = opts.storage ?? opfsStorage;
  const who: Identity | null =
    opts.identity ?? (state.account ? { serverUrl: state.account.serverUrl, userId: state.account.userId } : null);

  // The identity must be the client's: matching records of one server
  // against another server's list is what mixes two accounts' vaults.
  const clientBase = (client as { baseUrl?: unknown }).baseUrl;
  if (who && typeof clientBase === "string" && !sameServer(clientBase, who.serverUrl)) {
    throw new Error("笔记库对账的登录身份与当前服务器不一致");
  }

  const { listed, deleted } = readList(await client.listVaults());
  const listedIds = new Set(listed.map((v) => v.id));
  const deletedIds = new Set(deleted);
  const map: Record<string, VaultState> = { ...state.vaults };
  const released: ReleasedVault[] = [];
  const obsolete: string[] = [];
  const identityReleased = new Set<number>();

  // Keeps a released private vault's files as a new local vault.
  const keepLocally = async (rec: VaultState, extra: Partial<VaultState>): Promise<number | null> => {
    const fresh = Object.assign(await freshPrivateRecord(storage, map, newLocalVaultId(map), rec.name), extra);
    // The kept copy is written to private storage the other tabs share: they hear of it.
    const copied = await copyVaultFiles(storage.ioFor(rec), rec.localPath ?? "", new TabPostingIO(storage.ioFor(fresh)), fresh.localPath!, rec.tombstones ?? null);
    // The released vault's own folder stays as it is: its trash and local
    // history live only there.
    if (copied === 0) return null;
    map[String(fresh.id)] = fresh;
    return fresh.id;
  };

  // Within a session every server vault of the registry is the account's
  // own (a sign-in released the others): one that carries no identity was
  // made during the session, and is stamped rather than released, which
  // would make it a local copy next to a second record of the same vault.
  const inSession = !opts.identity && !!state.account && !!who;
  if (inSession) {
    for (const rec of Object.values(state.vaults)) {
      if (rec.id > 0 && rec.serverUrl === undefined && rec.userId === undefined) map[String(rec.id)] = stamp({ ...rec }, who);
    }
  }

  // Sync state belongs to the server and account it was made with: vaults
  // of another identity leave the registry before anything is matched by id.
  if (who) {
    for (const rec of Object.values(map)) {
      if (rec.id <= 0 || sameIdentity(rec, who)) continue;
      delete map[String(rec.id)];
      identityReleased.add(rec.id);
      const origin = { serverUrl: rec.serverUrl ?? "", userId: rec.userId ?? 0, id: rec.id };
      let keptAs: number | null;
      if (isBoundFolder(rec)) {
        keptAs = newLocalVaultId(map);
        const kept: VaultState = { id: keptAs, name: rec.name, cursor: 0, versions: {}, bases: {}, localPath: rec.localPath, releasedFrom: origin };
        if (rec.localLabel !== undefined) kept.localLabel = rec.localLabel;
        map[String(keptAs)] = kept;
      } else {
        keptAs = await keepLocally(rec, { releasedFrom: origin });
      }
      released.push({ id: rec.id, name: rec.name, keptAs });
    }
  }

  // A folder released earlier as another identity's that is this
  // identity's listed vault after all goes back under its server id: one
  // record per server vault, and the folder syncs again.
  let activeNow = activeId;
  if (who) {
    for (const rec of Object.values(map)) {
      const rf = rec.releasedFrom;
      if (rec.id >= 0 || !rf || !isBoundFolder(rec) || !listedIds.has(rf.id) || !sameIdentity(rf, who)) continue;
      const other = map[String(rf.id)];
      if (other && (isBoundFolder(other) || other.releasedFrom)) continue;
      const back: VaultState = stamp({ ...rec, id: rf.id }, who);
      delete back.releasedFrom;
      // The private folder the duplicate record used stays with the vault.
      if (other?.localPath) back.privatePath = other.localPath;
      delete map[String(rec.id)];
      map[String(rf.id)] = back;
      if (activeNow === rec.id) activeNow = rf.id;
    }
  }

  const heldBefore = new Set(Object.keys(map).map(Number));
  for (const v of listed) {
    const rec = map[String(v.id)];
    if (rec) {
      // A renamed record is a new object, so a failed run leaves the caller's records as they were.
      if (rec.name !== v.name) map[String(v.id)] = { ...rec, name: v.name };
    } else {
      map[String(v.id)] = stamp(await freshPrivateRecord(storage, map, v.id, v.name), who);
    }
  }

  // Vaults deleted on another device: only what the server names deleted
  // and does not list, asked once more, since releasing a vault that is
  // still there splits it into two records.
  const goneCandidates = Object.values(map).filter((r) => r.id > 0 && deletedIds.has(r.id) && !listedIds.has(r.id));
  let confirmedGone = new Set<number>();
  if (goneCandidates.length > 0) {
    const again = readList(await client.listVaults());
    const relisted = new Set(again.listed.map((v) => v.id));
    confirmedGone = new Set(again.deleted.filter((id) => !relisted.has(id)));
  }
  for (const rec of Object.values({ ...map })) {
    if (rec.id <= 0 || !deletedIds.has(rec.id) || listedIds.has(rec.id) || !confirmedGone.has(rec.id)) continue;
    delete map[String(rec.id)];
    const keptAs = isBoundFolder(rec) ? null : await keepLocally(rec, {});
    released.push({ id: rec.id, name: rec.name, keptAs });
  }

  const finish = (out: Omit<VaultListOutcome, "obsoleteStorage" | "removeObsolete">): VaultListOutcome => {
    const inUse = new Set(Object.values(out.vaults).filter((v) => !isBoundFolder(v)).map(privateDirName));
    const obsoleteStorage = [...new Set(obsolete)].filter((d) => !inUse.has(d));
    return {
      ...out,
      obsoleteStorage,
      removeObsolete: async () => {
        for (const d of obsoleteStorage) await storage.removeDir(d);
      },
    };
  };

  // The active vault, unless it was another identity's.
  const active = activeNow !== null && !identityReleased.has(activeNow) ? activeNow : null;
  let link: VaultState | null = null;
  if (!(active !== null && listedIds.has(active) && map[String(active)])) {
    const candidates = Object.values(map).filter((v) => !listedIds.has(v.id) && !v.releasedFrom);
    link =
      candidates.find((v) => v.id === active) ??
      candidates.find((v) => v.id === -1) ??
      candidates.reduce<VaultState | null>((best, v) => (best === null || v.id > best.id ? v : best), null);
  }

  if (!link) {
    let chosen: number | null = null;
    if (active !== null && map[String(active)]) chosen = active;
    else if (listed.length > 0) chosen = Math.min(...listed.map((v) => v.id));
    else {
      const ids = Object.values(map).map((v) => v.id);
      chosen = ids.length > 0 ? Math.max(...ids) : null;
    }
    return finish({ vaults: map, activeId: chosen, linked: null, released });
  }

  const L = link;
  // Read before anything is made on the server: a failure here leaves no
  // server vault behind for the next attempt to duplicate.
  const shown = isBoundFolder(L) ? 0 : (opts.heldFiles?.(L) ?? null);
  const heldFiles = shown ?? (await storage.ioFor(L).list(L.localPath ?? "")).filter((p) => !isInternalPath(p)).length;
  const fresh = listed.filter((v) => !heldBefore.has(v.id)).map((v) => v.id);
  let target: VaultState;
  if (fresh.length > 0) {
    target = map[String(Math.min(...fresh))];
  } else {
    const created = await client.createVault(L.name);
    const id = (created as { id?: unknown } | null)?.id;
    if (!Number.isInteger(id) || (id as number) <= 0) throw new Error("服务端没有返回新笔记库的编号");
    target = { ...stamp(await freshPrivateRecord(storage, map, id as number, L.name), who), tombstones: {} };
  }
  let linked = L.id < 0 ? mergeSyncMaps(L, target) : target;
  let copied = 0;
  if (isBoundFolder(L)) {
    linked = { ...linked, localPath: L.localPath };
    if (L.localLabel !== undefined) linked.localLabel = L.localLabel;
    else delete linked.localLabel;
    // The folder L had before it was bound goes with it (its earlier files,
    // trash and history); the target's own, still empty folder is dropped.
    if (L.privatePath !== undefined) linked.privatePath = L.privatePath;
    else delete linked.privatePath;
  } else {
    // The linked vault adopts L's private folder as it is: nothing is copied
    // (a large vault links at once) and its trash and local history stay
    // with its notes. The folder the target record was given is still empty.
    copied = heldFiles;
    linked = { ...linked, localPath: "opfs://" + privateDirName(L).slice("vault-".length) };
  }
  stamp(linked, who);
  delete map[String(L.id)];
  map[String(linked.id)] = linked;
  return finish({ vaults: map, activeId: linked.id, linked: { from: L.id, to: linked.id, name: linked.name, copied }, released });
}
