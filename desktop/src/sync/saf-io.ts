// Phone storage-access trees ("content://..."), each operation one command
// of the `pelnik-saf` plugin; and the helpers of the folder pick flow.

import { base64ToBytes, bytesToBase64 } from "./base64";
import { bridgeErrorText, requireShell, type LarkoShell } from "./shell";
import { isHiddenPath, type FileMeta, type VaultIO } from "./vault-io";

const PLUGIN = "pelnik-saf";

interface SafEntry {
  path: string;
  mtime?: number;
  size?: number;
}

export function isSafTree(localPath: string | undefined): boolean {
  return (localPath ?? "").startsWith("content://");
}

async function saf<T>(shell: () => LarkoShell, cmd: string, args: Record<string, unknown>): Promise<T> {
  try {
    return await shell().invoke<T>(cmd, args, PLUGIN);
  } catch (e) {
    throw e instanceof Error ? e : new Error(bridgeErrorText(e));
  }
}

export class SafVaultIO implements VaultIO {
  constructor(private readonly shell: () => LarkoShell = requireShell) {}

  private async entries(tree: string): Promise<SafEntry[]> {
    const list = await saf<unknown>(this.shell, "list_entries", { tree });
    if (!Array.isArray(list)) return [];
    return list.filter((e): e is SafEntry => !!e && typeof (e as SafEntry).path === "string" && !isHiddenPath((e as SafEntry).path));
  }

  async list(tree: string): Promise<string[]> {
    return (await this.entries(tree)).map((e) => e.path);
  }

  async listMeta(tree: string): Promise<FileMeta[]> {
    return (await this.entries(tree)).map((e) => ({
      path: e.path,
      mtime: typeof e.mtime === "number" ? e.mtime : 0,
      size: typeof e.size === "number" ? e.size : 0,
    }));
  }

  read(tree: string, path: string): Promise<string> {
    return saf<string>(this.shell, "read_text", { tree, path });
  }

  async write(tree: string, path: string, content: string): Promise<void> {
    await saf(this.shell, "write_text", { tree, path, content });
  }

  async readBinary(tree: string, path: string): Promise<Uint8Array> {
    return base64ToBytes(await saf<string>(this.shell, "read_binary", { tree, path }));
  }

  async writeBinary(tree: string, path: string, bytes: Uint8Array): Promise<void> {
    await saf(this.shell, "write_binary", { tree, path, base64: bytesToBase64(bytes) });
  }

  async remove(tree: string, path: string): Promise<void> {
    await saf(this.shell, "remove_entry", { tree, path });
  }

  async exists(tree: string, path: string): Promise<boolean> {
    return (await saf<boolean>(this.shell, "entry_exists", { tree, path })) === true;
  }
}

// ---------------------------------------------------------------------------
// Folder pick flow (phone builds)

export interface PickedFolder {
  uri: string;
  name: string;
  at?: number;
}

/** Lets the user pick a folder; none when the pick was cancelled. */
export async function pickSafFolder(shell: () => LarkoShell = requireShell): Promise<PickedFolder | null> {
  try {
    const r = await saf<PickedFolder>(shell, "pick_vault_folder", {});
    return r && typeof r.uri === "string" ? { uri: r.uri, name: String(r.name ?? "") } : null;
  } catch (e) {
    const msg = bridgeErrorText(e);
    if (msg.includes("已取消") || msg.toLowerCase().includes("cancel")) return null;
    throw e;
  }
}

export async function takePendingPick(shell: () => LarkoShell = requireShell): Promise<PickedFolder | null> {
  const r = await saf<PickedFolder | null>(shell, "take_pending_pick", {});
  if (!r || typeof r.uri !== "string" || r.uri === "") return null;
  return { uri: r.uri, name: String(r.name ?? ""), at: typeof r.at === "number" ? r.at : undefined };
}

export const PENDING_PICK_KEY = "pelnik.pendingPick";

export interface PendingPick {
  action: "create" | "bind";
  vaultId: number | null;
  at: number;
}

function storage(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function savePendingPick(rec: PendingPick, st: Storage | null = storage()) {
  try {
    st?.setItem(PENDING_PICK_KEY, JSON.stringify(rec));
  } catch {
    // storage full or blocked: the pick simply is not resumed
  }
}

export function loadPendingPick(st: Storage | null = storage()): PendingPick | null {
  try {
    const raw = st?.getItem(PENDING_PICK_KEY);
    if (!raw) return null;
    const v = JSON.parse(raw) as Record<string, unknown>;
    if (!v || typeof v !== "object") return null;
    if (v.action !== "create" && v.action !== "bind") return null;
    if (typeof v.at !== "number" || !Number.isFinite(v.at)) return null;
    const vaultId = typeof v.vaultId === "number" && Number.isFinite(v.vaultId) ? v.vaultId : null;
    return { action: v.action, vaultId, at: v.at };
  } catch {
    return null;
  }
}

export function clearPendingPick(st: Storage | null = storage()) {
  try {
    st?.removeItem(PENDING_PICK_KEY);
  } catch {
    // ignored
  }
}
