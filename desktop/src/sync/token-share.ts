// One token pair for all tabs of a profile. Each tab holds the pair in
// memory, but the server keeps only the newest refresh token of a session:
// a tab that presents one another tab already traded in loses the session
// for every tab. So a refresh runs under a lock named after the account,
// re-reads the stored pair inside it, takes a pair another tab stored
// meanwhile instead of refreshing, and stores a new pair before the lock is
// let go.

/** A session's token pair (the client's own type has the same shape). */
export interface TokenPair {
  access: string;
  refresh: string;
}

export interface TokenShare {
  /** One lock per account. */
  readonly lockName: string;
  /** The stored pair now; null when the account is no longer stored (signed out in another tab). */
  read(): Promise<TokenPair | null>;
  /** Stores a new pair and tells the other tabs; done before the lock is let go. */
  store(pair: TokenPair): Promise<void>;
}

/** Runs `fn` holding the named lock. */
export type LockFn = <T>(name: string, fn: () => Promise<T>) => Promise<T>;

/** The lock name of an account. */
export function sessionLockName(serverUrl: string, userId: number | undefined): string {
  return `pelnik.session.${serverUrl}.${userId ?? 0}`;
}

// Within one page where the engine has no Web Locks (tests): a queue per name.
const localQueues = new Map<string, Promise<unknown>>();
function localLock<T>(name: string, fn: () => Promise<T>): Promise<T> {
  const prev = localQueues.get(name) ?? Promise.resolve();
  const run = prev.then(fn, fn);
  const tail = run.catch(() => undefined);
  localQueues.set(name, tail);
  void tail.then(() => {
    if (localQueues.get(name) === tail) localQueues.delete(name);
  });
  return run;
}

/** Web Locks where the engine has them (shared by every tab of the origin), else a lock within the page. */
export const defaultLock: LockFn = <T>(name: string, fn: () => Promise<T>): Promise<T> => {
  const locks = (globalThis as { navigator?: { locks?: { request(name: string, cb: () => Promise<T>): Promise<T> } } }).navigator?.locks;
  if (locks && typeof locks.request === "function") return locks.request(name, fn);
  return localLock(name, fn);
};

/** Seconds left before an access token (a JWT) expires; null when it cannot be read. */
export function accessSecondsLeft(access: string, now = Date.now()): number | null {
  const part = access.split(".")[1];
  if (!part) return null;
  try {
    const json = atob(part.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((part.length + 3) % 4));
    const exp = (JSON.parse(json) as { exp?: unknown }).exp;
    return typeof exp === "number" ? exp - now / 1000 : null;
  } catch {
    return null;
  }
}

/** How long an adopted access token must still live to be used without a refresh. */
const ADOPT_MARGIN_S = 30;

export type SharedRefreshOutcome =
  /** Another tab had rotated: its stored pair is taken, no request was sent. */
  | { kind: "adopted"; pair: TokenPair }
  /** This tab traded the newest refresh token for a new pair, now stored. */
  | { kind: "refreshed"; pair: TokenPair };

/**
 * The refresh of a tab whose pair is `held`: under the account's lock, the
 * stored pair is read; a newer one (another tab's rotation) is adopted, and
 * used as it is unless its access token has run out or is the one refused;
 * otherwise `refresh`
 * trades the newest refresh token for a new pair, which is stored before the
 * lock goes. A signed-out account fails with `signedOut`.
 */
export function refreshShared(
  held: TokenPair,
  share: TokenShare,
  refresh: (refreshToken: string) => Promise<TokenPair>,
  signedOut: () => Error,
  opts: {
    lock?: LockFn;
    /** The access token the server just refused: a stored pair holding it is refreshed, not adopted. */
    refused?: string;
    /**
     * Told of a newer stored pair as soon as it is read, before any refresh:
     * should that refresh fail, the tab still holds the newest pair, never
     * the one another tab retired.
     */
    adopt?: (pair: TokenPair) => void;
  } = {},
): Promise<SharedRefreshOutcome> {
  const { lock = defaultLock, refused, adopt } = opts;
  return lock(share.lockName, async () => {
    let stored: TokenPair | null | undefined;
    try {
      stored = await share.read();
    } catch {
      // Unreadable storage: go on with the pair held.
      stored = undefined;
    }
    if (stored === null) throw signedOut();
    let from = held;
    if (stored && stored.refresh !== "" && stored.refresh !== held.refresh) {
      from = stored;
      adopt?.({ ...stored });
      const left = accessSecondsLeft(stored.access);
      if (stored.access !== refused && (left === null || left > ADOPT_MARGIN_S)) return { kind: "adopted", pair: { ...stored } };
    }
    const pair = await refresh(from.refresh);
    await share.store(pair);
    return { kind: "refreshed", pair };
  });
}
