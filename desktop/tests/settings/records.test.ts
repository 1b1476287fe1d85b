// @vitest-environment jsdom
import { describe, expect, test } from "vitest";
import {
  APPEARANCE_KEY,
  applyAppearance,
  loadAppearance,
  readAppearance,
  resolveTheme,
  saveAppearance,
  toggledTheme,
  DEFAULT_APPEARANCE,
} from "../../src/workspace/appearance";
import { PREFS_KEY, PreferenceStore, readPreferences } from "../../src/workspace/preferences";
import { MemoryKeyStore, TokenSealer } from "../../src/sync/token-seal";
import { MemoryStorage } from "../sync/support";

describe("appearance record", () => {
  test.each([
    ["missing key", null, DEFAULT_APPEARANCE],
    ["unreadable JSON", "{nope", DEFAULT_APPEARANCE],
    ["a list", "[1,2]", DEFAULT_APPEARANCE],
    [
      "corrupt fields",
      JSON.stringify({ theme: "neon", palette: "rainbow", font: "comic", fontSize: "abc", measure: null, lineHeight: "x" }),
      { theme: "light", palette: "paper", font: "sans", fontSize: 12, measure: 560, lineHeight: 1.4 },
    ],
    [
      "out of bounds",
      JSON.stringify({ theme: "system", palette: "soot", font: "mono", fontSize: 40, measure: 5000, lineHeight: 0.5 }),
      { theme: "system", palette: "soot", font: "mono", fontSize: 24, measure: 1100, lineHeight: 1.4 },
    ],
    ["numeric text converts", JSON.stringify({ fontSize: "18", measure: "800" }), { ...DEFAULT_APPEARANCE, fontSize: 18, measure: 800 }],
    ["partial record", JSON.stringify({ theme: "dark" }), { ...DEFAULT_APPEARANCE, theme: "dark" }],
  ])("%s", (_name, text, want) => {
    expect(readAppearance(text)).toEqual(want);
  });

  test("save stores the whole record and load reads it back; a failing storage is survived", () => {
    const st = new MemoryStorage();
    const a = { ...DEFAULT_APPEARANCE, palette: "moon" as const, fontSize: 17 };
    saveAppearance(a, st);
    expect(JSON.parse(st.getItem(APPEARANCE_KEY)!)).toEqual(a);
    expect(loadAppearance(st)).toEqual(a);
    st.failWrites = true;
    expect(() => saveAppearance(DEFAULT_APPEARANCE, st)).not.toThrow();
  });

  test("apply sets the theme attributes and typography variables", () => {
    const el = document.createElement("html");
    applyAppearance({ theme: "system", palette: "celadon", font: "serif", fontSize: 16, measure: 900, lineHeight: 1.8 }, el, true);
    expect(el.getAttribute("data-theme")).toBe("dark");
    expect(el.getAttribute("data-palette")).toBe("celadon");
    expect(el.style.getPropertyValue("--fs-body")).toBe("16px");
    expect(el.style.getPropertyValue("--measure")).toBe("900px");
    expect(el.style.getPropertyValue("--lh-body")).toBe("1.8");
    expect(el.style.getPropertyValue("--font-read")).toContain("Songti SC");
    applyAppearance({ ...DEFAULT_APPEARANCE, theme: "system" }, el, false);
    expect(el.getAttribute("data-theme")).toBe("light");
    expect(el.getAttribute("data-palette")).toBe("paper");
  });

  test("toggling leaves an explicit theme and keeps the palette", () => {
    const sys = { ...DEFAULT_APPEARANCE, theme: "system" as const, palette: "draft" as const };
    expect(toggledTheme(sys, true)).toMatchObject({ theme: "light", palette: "draft" });
    expect(toggledTheme(sys, false)).toMatchObject({ theme: "dark", palette: "draft" });
    expect(toggledTheme({ ...DEFAULT_APPEARANCE, theme: "dark" }, false).theme).toBe("light");
    expect(resolveTheme("dark", false)).toBe("dark");
  });
});

describe("preferences record", () => {
  const action = (i: number, mode = "replace") => ({ id: `a${i}`, label: `L${i}`, instruction: "do", mode });

  test("defaults for a missing key, unreadable JSON and wrong kinds", () => {
    const base = readPreferences(null).prefs;
    expect(base).toMatchObject({ defaultView: "edit", livePreview: true, titleSync: true, autoSync: true, attachMode: "beside" });
    expect(base).toMatchObject({ autoDensity: false, htmlScripts: "ask", htmlScriptFiles: [] });
    expect(base.ai).toEqual({ baseUrl: "", apiKey: "", model: "", actions: [] });
    expect(readPreferences("{{").prefs).toEqual(base);
    const odd = readPreferences(
      JSON.stringify({ defaultView: "READ", livePreview: "no", autoSync: false, attachMode: "x", htmlScripts: true, ai: { baseUrl: 3, model: "m" } }),
    ).prefs;
    expect(odd).toMatchObject({ defaultView: "edit", livePreview: true, autoSync: false, attachMode: "beside", htmlScripts: "ask" });
    expect(odd.ai).toMatchObject({ baseUrl: "", model: "m" });
  });

  test("lists are filtered and cut to their limits", () => {
    const actions = [action(0, "insert"), { id: 1, label: "x", instruction: "y", mode: "produce" }];
    for (let i = 1; i <= 60; i++) actions.push(action(i, i % 2 ? "replace" : "produce"));
    const files: unknown[] = [7, null];
    for (let i = 0; i < 600; i++) files.push(`p${i}.html`);
    const p = readPreferences(JSON.stringify({ htmlScriptFiles: files, ai: { actions } })).prefs;
    expect(p.ai.actions).toHaveLength(50);
    expect(p.ai.actions[0].id).toBe("a1");
    expect(p.ai.actions.every((a) => a.mode === "replace" || a.mode === "produce")).toBe(true);
    expect(p.htmlScriptFiles).toHaveLength(500);
    expect(p.htmlScriptFiles[0]).toBe("p0.html");
  });

  test("the AI key is stored sealed, never in clear, and opens again", async () => {
    const st = new MemoryStorage();
    const keys = new MemoryKeyStore();
    const store = new PreferenceStore(st, new TokenSealer(keys));
    const p = readPreferences(null).prefs;
    p.ai = { ...p.ai, baseUrl: "https://llm.example", apiKey: "sk-secret-123" };
    await store.save(p);
    const text = st.getItem(PREFS_KEY)!;
    expect(text).not.toContain("sk-secret-123");
    expect(JSON.parse(text).ai.apiKey).toBeUndefined();
    expect(store.peek().ai.apiKey).toBe("");
    const again = new PreferenceStore(st, new TokenSealer(keys));
    expect((await again.load()).ai).toMatchObject({ baseUrl: "https://llm.example", apiKey: "sk-secret-123" });
    // Without the page key the record still reads, with an empty key.
    const lost = new PreferenceStore(st, new TokenSealer(new MemoryKeyStore()));
    expect((await lost.load()).ai.apiKey).toBe("");
  });

  test("a record with the key in clear is read and rewritten sealed", async () => {
    const st = new MemoryStorage();
    st.setItem(PREFS_KEY, JSON.stringify({ autoSync: false, ai: { apiKey: "sk-old-clear", model: "m" } }));
    const store = new PreferenceStore(st, new TokenSealer(new MemoryKeyStore()));
    const p = await store.load();
    expect(p.ai).toMatchObject({ apiKey: "sk-old-clear", model: "m" });
    expect(p.autoSync).toBe(false);
    const text = st.getItem(PREFS_KEY)!;
    expect(text).not.toContain("sk-old-clear");
    expect(JSON.parse(text).ai.apiKeySealed).toBeTruthy();
  });

  test("writes land in call order even when sealing is slow", async () => {
    const st = new MemoryStorage();
    const store = new PreferenceStore(st, new TokenSealer(new MemoryKeyStore()));
    const a = readPreferences(null).prefs;
    const first = store.save({ ...a, ai: { ...a.ai, apiKey: "k1" } });
    const second = store.save({ ...a, autoSync: false });
    await Promise.all([first, second]);
    const stored = JSON.parse(st.getItem(PREFS_KEY)!);
    expect(stored.autoSync).toBe(false);
    expect(stored.ai.apiKeySealed).toBeUndefined();
  });
});
