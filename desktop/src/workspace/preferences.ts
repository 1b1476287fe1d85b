// The preferences record. Reading never fails: every field falls back to its
// default when the stored value is missing or of the wrong kind. The AI
// endpoint's key is never stored in clear: the record keeps it sealed with
// the same non-extractable page key that protects the session tokens, and a
// record written earlier with the key in clear is read and rewritten sealed.

import { TokenSealer, type SealedTokens } from "../sync/token-seal";
import { defaultStorage } from "./appearance";

export type AttachMode = "beside" | "subfolder" | "vault";

export interface AiAction {
  id: string;
  label: string;
  instruction: string;
  mode: "replace" | "produce";
}

export interface AiSettings {
  baseUrl: string;
  apiKey: string;
  model: string;
  actions: AiAction[];
}

export interface Preferences {
  defaultView: "edit" | "read";
  livePreview: boolean;
  titleSync: boolean;
  autoSync: boolean;
  attachMode: AttachMode;
  autoDensity: boolean;
  htmlScripts: "ask" | "always";
  htmlScriptFiles: string[];
  ai: AiSettings;
}

export const PREFS_KEY = "pelnik.prefs";
export const MAX_HTML_SCRIPT_FILES = 500;
export const MAX_AI_ACTIONS = 50;

export function defaultPreferences(): Preferences {
  return {
    defaultView: "edit",
    livePreview: true,
    titleSync: true,
    autoSync: true,
    attachMode: "beside",
    autoDensity: false,
    htmlScripts: "ask",
    htmlScriptFiles: [],
    ai: { baseUrl: "", apiKey: "", model: "", actions: [] },
  };
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);
const bool = (v: unknown, d: boolean) => (typeof v === "boolean" ? v : d);
const str = (v: unknown) => (typeof v === "string" ? v : "");

function readAction(v: unknown): AiAction | null {
  if (!isObj(v)) return null;
  const { id, label, instruction, mode } = v;
  if (typeof id !== "string" || typeof label !== "string" || typeof instruction !== "string") return null;
  if (mode !== "replace" && mode !== "produce") return null;
  return { id, label, instruction, mode };
}

/** The record laid over the defaults, field by field. */
export function normalizePreferences(v: unknown): Preferences {
  const d = defaultPreferences();
  if (!isObj(v)) return d;
  const ai = isObj(v.ai) ? v.ai : {};
  return {
    defaultView: v.defaultView === "read" ? "read" : "edit",
    livePreview: bool(v.livePreview, d.livePreview),
    titleSync: bool(v.titleSync, d.titleSync),
    autoSync: bool(v.autoSync, d.autoSync),
    attachMode: v.attachMode === "subfolder" || v.attachMode === "vault" || v.attachMode === "beside" ? v.attachMode : "beside",
    autoDensity: bool(v.autoDensity, d.autoDensity),
    htmlScripts: v.htmlScripts === "always" ? "always" : "ask",
    htmlScriptFiles: Array.isArray(v.htmlScriptFiles)
      ? v.htmlScriptFiles.filter((x): x is string => typeof x === "string").slice(0, MAX_HTML_SCRIPT_FILES)
      : [],
    ai: {
      baseUrl: str(ai.baseUrl),
      apiKey: str(ai.apiKey),
      model: str(ai.model),
      actions: Array.isArray(ai.actions)
        ? ai.actions.map(readAction).filter((x): x is AiAction => x !== null).slice(0, MAX_AI_ACTIONS)
        : [],
    },
  };
}

/** What a stored text holds: the record, and the key's sealed or clear form. */
export interface StoredPreferences {
  prefs: Preferences;
  sealedKey: unknown;
  /** True when the record still carries the key in clear. */
  clearKey: boolean;
}

export function readPreferences(text: string | null): StoredPreferences {
  let raw: unknown;
  try {
    raw = JSON.parse(text ?? "{}");
  } catch {
    raw = null;
  }
  const prefs = normalizePreferences(raw);
  const ai = isObj(raw) && isObj(raw.ai) ? raw.ai : {};
  return { prefs, sealedKey: ai.apiKeySealed, clearKey: prefs.ai.apiKey !== "" };
}

/**
 * Loads and saves the record. Writes run one after another in call order, so
 * a slow seal never lets an older record overwrite a newer one.
 */
export class PreferenceStore {
  private chain: Promise<void> = Promise.resolve();
  private lastSealed: { key: string; sealed: SealedTokens } | null = null;

  constructor(
    readonly storage: Storage | null = defaultStorage(),
    readonly sealer: TokenSealer = new TokenSealer(),
  ) {}

  private readText(): string | null {
    try {
      return this.storage?.getItem(PREFS_KEY) ?? null;
    } catch {
      return null;
    }
  }

  /**
   * The record without opening the sealed key (the key reads empty). For the
   * first render, before the asynchronous `load` finishes.
   */
  peek(): Preferences {
    const { prefs, clearKey } = readPreferences(this.readText());
    // A clear key is still usable at once; `load` rewrites it sealed.
    return clearKey ? prefs : { ...prefs, ai: { ...prefs.ai, apiKey: "" } };
  }

  /** The whole record with the key opened; a clear-text key is rewritten sealed. */
  async load(): Promise<Preferences> {
    await this.chain;
    const { prefs, sealedKey, clearKey } = readPreferences(this.readText());
    if (clearKey) {
      await this.save(prefs);
      return prefs;
    }
    let apiKey = "";
    if (sealedKey !== undefined) {
      const opened = await this.sealer.open(sealedKey);
      apiKey = opened?.access ?? "";
      if (opened && sealedKey && typeof sealedKey === "object") {
        this.lastSealed = { key: apiKey, sealed: sealedKey as SealedTokens };
      }
    }
    return { ...prefs, ai: { ...prefs.ai, apiKey } };
  }

  private async seal(key: string): Promise<SealedTokens | null> {
    if (this.lastSealed && this.lastSealed.key === key) return this.lastSealed.sealed;
    try {
      // The sealer protects a pair of texts; the key travels as its first.
      const sealed = await this.sealer.seal({ access: key, refresh: "" });
      this.lastSealed = { key, sealed };
      return sealed;
    } catch {
      return null;
    }
  }

  /** Stores the whole record; the key only in sealed form (not at all when sealing is unavailable). */
  save(p: Preferences): Promise<void> {
    const snapshot = normalizePreferences(p);
    return this.enqueue(async () => {
      const { apiKey, ...aiRest } = snapshot.ai;
      const ai: Obj = { ...aiRest };
      if (apiKey !== "") {
        const sealed = await this.seal(apiKey);
        if (sealed) ai.apiKeySealed = sealed;
      }
      try {
        this.storage?.setItem(PREFS_KEY, JSON.stringify({ ...snapshot, ai }));
      } catch {
        // kept for this session only
      }
    });
  }

  private enqueue(job: () => Promise<void>): Promise<void> {
    const p = this.chain.then(job);
    this.chain = p.catch(() => undefined);
    return p;
  }
}

let shared: PreferenceStore | null = null;
export function preferenceStore(): PreferenceStore {
  if (!shared) shared = new PreferenceStore();
  return shared;
}
