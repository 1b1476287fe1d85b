// Private storage kept in memory: the directories of an in-memory
// `VaultIO`, one root per directory name.

import { MemoryVaultIO } from "./memory-io";
import { privateDirName, type PrivateStorage, type PrivateVaultRef } from "./opfs";
import type { VaultIO } from "./vault-io";

export class MemoryPrivateStorage implements PrivateStorage {
  constructor(readonly mem: MemoryVaultIO = new MemoryVaultIO()) {}

  ioFor(vault: PrivateVaultRef): VaultIO {
    const dir = privateDirName(vault);
    const m = this.mem;
    return {
      list: () => m.list(dir),
      listMeta: () => m.listMeta(dir),
      read: (_r, p) => m.read(dir, p),
      write: (_r, p, t) => m.write(dir, p, t),
      readBinary: (_r, p) => m.readBinary(dir, p),
      writeBinary: (_r, p, b) => m.writeBinary(dir, p, b),
      remove: (_r, p) => m.remove(dir, p),
      exists: (_r, p) => m.exists(dir, p),
    };
  }

  async isOccupied(dir: string): Promise<boolean> {
    return (this.mem.roots.get(dir)?.size ?? 0) > 0;
  }

  async removeDir(dir: string): Promise<void> {
    this.mem.roots.delete(dir);
  }
}
