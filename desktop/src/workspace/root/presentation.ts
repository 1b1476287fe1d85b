// How the application looks and is laid out: appearance and preferences
// (both persisted on every change), the phone layout test, the secure-context
// test, the sidebar flag, the welcome card and the editor's view mode.
// In: the services. Out: the values and their setters.

import { useCallback, useEffect, useRef, useState } from "react";
import { applyAppearance, loadAppearance, saveAppearance, systemPrefersDark, toggledTheme, type Appearance } from "../appearance";
import type { Preferences } from "../preferences";
import { needsSecureContextNotice } from "../../sync/secure-context";
import type { RootServices } from "../services";
import { NARROW_QUERY, usesPhoneLayout } from "../phoneLayout";
import { readKey, useMediaQuery, writeKey } from "./common";

export const SIDEBAR_KEY = "pelnik.sidebarOpen";
export const WELCOMED_KEY = "pelnik.welcomed";

export function usePresentation(svc: RootServices) {
  const st = svc.storage;
  const [appearance, setAppearanceState] = useState<Appearance>(() => loadAppearance(st));
  const [prefs, setPrefsState] = useState<Preferences>(() => svc.prefs.peek());
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;
  useEffect(() => {
    let live = true;
    void svc.prefs.load().then(
      (p) => live && setPrefsState(p),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [svc]);
  const setAppearance = useCallback(
    (a: Appearance) => {
      setAppearanceState(a);
      saveAppearance(a, st);
      applyAppearance(a);
    },
    [st],
  );
  const setPreferences = useCallback(
    (p: Preferences) => {
      prefsRef.current = p;
      setPrefsState(p);
      void svc.prefs.save(p);
    },
    [svc],
  );
  const toggleTheme = useCallback(() => setAppearance(toggledTheme(appearance, systemPrefersDark())), [appearance, setAppearance]);
  const [insecure] = useState(() => needsSecureContextNotice());
  // Phones always, other devices while the window is narrow: re-evaluated live.
  const narrow = useMediaQuery(NARROW_QUERY);
  const mobile = usesPhoneLayout(globalThis.navigator?.userAgent ?? "", narrow);
  const [sidebarOpen, setSidebarOpen] = useState(() => readKey(st, SIDEBAR_KEY) !== "0");
  const [welcomePending, setWelcomePending] = useState(() => readKey(st, WELCOMED_KEY) !== "1");
  const endWelcome = () => {
    writeKey(st, WELCOMED_KEY, "1");
    setWelcomePending(false);
  };
  const toggleSidebar = useCallback(() => {
    setSidebarOpen((o) => {
      writeKey(st, SIDEBAR_KEY, o ? "0" : "1");
      return !o;
    });
  }, [st]);
  const [viewMode, setViewMode] = useState<"edit" | "read">("edit");
  return {
    appearance,
    setAppearance,
    prefs,
    prefsRef,
    setPreferences,
    toggleTheme,
    insecure,
    mobile,
    sidebarOpen,
    toggleSidebar,
    welcomePending,
    endWelcome,
    viewMode,
    setViewMode,
  };
}

export type Presentation = ReturnType<typeof usePresentation>;
