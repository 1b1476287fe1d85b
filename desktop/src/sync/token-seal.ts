// Session tokens at rest: sealed with AES-GCM under a key that is generated
// non-extractable and kept in IndexedDB. The page can use the key, but the
// stored record (and anyone reading local storage) sees only cipher text.

import { base64ToBytes, bytesToBase64 } from "./base64";
import type { TokenPair } from "./api";

export interface SealedTokens {
  v: 1;
  iv: string;
  data: string;
}

/** Where the sealing key lives. */
export interface KeyStore {
  get(): Promise<CryptoKey | null>;
  /**
   * Stores the key unless one is stored already, and gives the stored one,
   * so two pages starting at once end up with the same key.
   */
  putIfAbsent(key: CryptoKey): Promise<CryptoKey>;
}

export class MemoryKeyStore implements KeyStore {
  key: CryptoKey | null = null;
  async get() {
    return this.key;
  }
  async putIfAbsent(key: CryptoKey) {
    if (!this.key) this.key = key;
    return this.key;
  }
}

const DB_NAME = "pelnik-keys";
const DB_STORE = "keys";
const KEY_ID = "session-tokens";

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((res, rej) => {
    r.onsuccess = () => res(r.result);
    r.onerror = () => rej(r.error ?? new Error("IndexedDB 请求失败"));
  });
}

export class IndexedDbKeyStore implements KeyStore {
  constructor(private readonly factory: IDBFactory | undefined = (globalThis as { indexedDB?: IDBFactory }).indexedDB) {}

  private async db(): Promise<IDBDatabase> {
    if (!this.factory) throw new Error("IndexedDB 不可用");
    const open = this.factory.open(DB_NAME, 1);
    open.onupgradeneeded = () => {
      if (!open.result.objectStoreNames.contains(DB_STORE)) open.result.createObjectStore(DB_STORE);
    };
    return request(open);
  }

  async get(): Promise<CryptoKey | null> {
    const db = await this.db();
    try {
      const v = await request(db.transaction(DB_STORE, "readonly").objectStore(DB_STORE).get(KEY_ID));
      return (v as CryptoKey | undefined) ?? null;
    } finally {
      db.close();
    }
  }

  async putIfAbsent(key: CryptoKey): Promise<CryptoKey> {
    const db = await this.db();
    try {
      // One read-write transaction: concurrent ones on the store run one after another.
      const tx = db.transaction(DB_STORE, "readwrite");
      const store = tx.objectStore(DB_STORE);
      let result = key;
      const get = store.get(KEY_ID);
      get.onsuccess = () => {
        if (get.result) result = get.result as CryptoKey;
        else store.put(key, KEY_ID);
      };
      await new Promise<void>((res, rej) => {
        tx.oncomplete = () => res();
        tx.onerror = () => rej(tx.error ?? new Error("IndexedDB 写入失败"));
        tx.onabort = () => rej(tx.error ?? new Error("IndexedDB 写入中止"));
      });
      return result;
    } finally {
      db.close();
    }
  }
}

function subtleCrypto(): SubtleCrypto {
  const s = (globalThis as { crypto?: Crypto }).crypto?.subtle;
  if (!s) throw new Error("加密功能不可用（需要 HTTPS 或本机地址）");
  return s;
}

export class TokenSealer {
  private key: Promise<CryptoKey> | null = null;

  constructor(private readonly keys: KeyStore = new IndexedDbKeyStore()) {}

  private async loadKey(create: boolean): Promise<CryptoKey | null> {
    const existing = await this.keys.get();
    if (existing || !create) return existing;
    const key = await subtleCrypto().generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
    return this.keys.putIfAbsent(key);
  }

  private ensureKey(): Promise<CryptoKey> {
    if (!this.key) {
      this.key = this.loadKey(true).then((k) => k!);
      this.key.catch(() => (this.key = null));
    }
    return this.key;
  }

  async seal(pair: TokenPair): Promise<SealedTokens> {
    const key = await this.ensureKey();
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const plain = new TextEncoder().encode(JSON.stringify({ access: pair.access, refresh: pair.refresh }));
    const data = new Uint8Array(await subtleCrypto().encrypt({ name: "AES-GCM", iv }, key, plain));
    return { v: 1, iv: bytesToBase64(iv), data: bytesToBase64(data) };
  }

  /** The pair, or null when the record cannot be opened (key lost, data damaged). */
  async open(sealed: unknown): Promise<TokenPair | null> {
    if (!sealed || typeof sealed !== "object") return null;
    const s = sealed as Partial<SealedTokens>;
    if (s.v !== 1 || typeof s.iv !== "string" || typeof s.data !== "string") return null;
    try {
      const key = this.key ? await this.key : await this.loadKey(false);
      if (!key) return null;
      const iv = base64ToBytes(s.iv);
      const data = base64ToBytes(s.data);
      const plain = await subtleCrypto().decrypt({ name: "AES-GCM", iv: iv as BufferSource }, key, data as BufferSource);
      const v = JSON.parse(new TextDecoder().decode(plain)) as Partial<TokenPair>;
      if (typeof v.access !== "string" || typeof v.refresh !== "string") return null;
      return { access: v.access, refresh: v.refresh };
    } catch {
      return null;
    }
  }
}
