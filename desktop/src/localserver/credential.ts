// The local server's administrator account, generated once per installation:
// "me-" + 6 random characters + LOCAL_DOMAIN, and a 24-character password.
// The password is kept sealed (AES-GCM under a non-extractable key); a record
// stored in clear text earlier is still read and rewritten sealed.

import { base64ToBytes, bytesToBase64 } from "../sync/base64";
import { IndexedDbKeyStore, type KeyStore } from "../sync/token-seal";

export const CRED_KEY = "pelnik.localServer.cred";
/** The pseudo-domain of generated accounts; it also marks an account as the local server's. */
export const LOCAL_DOMAIN = "larko.local";

export interface LocalServerCred {
  email: string;
  password: string;
}

interface SealedText {
  v: 1;
  iv: string;
  data: string;
}

/** n characters: n random bytes, each as two zero-padded base-36 digits, cut to n. */
export function randomChars(n: number, rand: (a: Uint8Array) => Uint8Array = (a) => crypto.getRandomValues(a)): string {
  const bytes = rand(new Uint8Array(n));
  let s = "";
  for (const b of bytes) s += b.toString(36).padStart(2, "0");
  return s.slice(0, n);
}

export function generateCred(): LocalServerCred {
  return { email: `me-${randomChars(6)}@${LOCAL_DOMAIN}`, password: randomChars(24) };
}

/** Whether an account e-mail is one of the local server's generated ones. */
export function isLocalServerEmail(email: string | null | undefined): boolean {
  return !!email && email.startsWith("me-") && email.endsWith("@" + LOCAL_DOMAIN);
}

function subtle(): SubtleCrypto {
  const s = (globalThis as { crypto?: Crypto }).crypto?.subtle;
  if (!s) throw new Error("加密功能不可用");
  return s;
}

export class CredStore {
  private key: Promise<CryptoKey> | null = null;

  constructor(
    private readonly storage: Storage | null = typeof localStorage === "undefined" ? null : localStorage,
    private readonly keys: KeyStore = new IndexedDbKeyStore(),
  ) {}

  private loadKey(): Promise<CryptoKey> {
    if (!this.key) {
      this.key = (async () => {
        const k = await this.keys.get();
        if (k) return k;
        const fresh = await subtle().generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
        return this.keys.putIfAbsent(fresh);
      })();
      this.key.catch(() => (this.key = null));
    }
    return this.key;
  }

  private async seal(text: string): Promise<SealedText> {
    const key = await this.loadKey();
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const data = new Uint8Array(await subtle().encrypt({ name: "AES-GCM", iv }, key, new TextEncoder().encode(text)));
    return { v: 1, iv: bytesToBase64(iv), data: bytesToBase64(data) };
  }

  private async open(s: unknown): Promise<string | null> {
    if (typeof s === "string") return s; // stored earlier in clear text
    if (!s || typeof s !== "object") return null;
    const r = s as Partial<SealedText>;
    if (r.v !== 1 || typeof r.iv !== "string" || typeof r.data !== "string") return null;
    try {
      const key = await this.loadKey();
      const plain = await subtle().decrypt(
        { name: "AES-GCM", iv: base64ToBytes(r.iv) as BufferSource },
        key,
        base64ToBytes(r.data) as BufferSource,
      );
      return new TextDecoder().decode(plain);
    } catch {
      return null;
    }
  }

  /** The stored credential, or null when missing, unreadable or incomplete. */
  async read(): Promise<LocalServerCred | null> {
    let raw: unknown;
    try {
      raw = JSON.parse(this.storage?.getItem(CRED_KEY) ?? "null");
    } catch {
      return null;
    }
    if (!raw || typeof raw !== "object") return null;
    const rec = raw as { email?: unknown; password?: unknown };
    if (typeof rec.email !== "string" || !rec.email) return null;
    const password = await this.open(rec.password);
    if (!password) return null;
    const cred = { email: rec.email, password };
    if (typeof rec.password === "string") await this.write(cred).catch(() => undefined);
    return cred;
  }

  async write(cred: LocalServerCred): Promise<void> {
    const sealed = await this.seal(cred.password);
    this.storage?.setItem(CRED_KEY, JSON.stringify({ email: cred.email, password: sealed }));
  }

  /** The stored credential, or a new one (stored if possible). */
  async get(): Promise<LocalServerCred> {
    const have = await this.read();
    if (have) return have;
    const cred = generateCred();
    await this.write(cred).catch(() => undefined);
    return cred;
  }
}
