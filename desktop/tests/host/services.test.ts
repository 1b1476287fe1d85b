// The host services: every key the hosts look up has a provider among the
// feature modules, and a key nobody provides fails by name rather than as
// "undefined is not a function" somewhere in a render.

import { describe, expect, test } from "vitest";
import { hostService, provideService, type ServiceKey } from "../../src/host/services";

const KEYS = [
  "appVersion",
  "importNotes",
  "openWithSystem",
  "useAttachments",
  "vaultMenuTail",
  "usePalette",
  "moveDialog",
  "useSidebarWidth",
  "RightSide",
  "LoginView",
  "MobileView",
] as const satisfies readonly ServiceKey[];

// Type-checked: a key added to HostServices but left out here does not compile.
type Unlisted = Exclude<ServiceKey, (typeof KEYS)[number]>;
const everyKeyListed: [Unlisted] extends [never] ? true : false = true;

describe("host services", () => {
  test("a key without a provider fails with its name", () => {
    expect(everyKeyListed).toBe(true);
    expect(() => hostService("moveDialog")).toThrow(/moveDialog/);
  });

  test("the feature modules provide every key", async () => {
    await import("../../src/features");
    const missing = KEYS.filter((k) => {
      try {
        hostService(k);
        return false;
      } catch {
        return true;
      }
    });
    expect(missing).toEqual([]);
    expect(hostService("appVersion")).toMatch(/^\d+\.\d+\.\d+/);
  });

  test("providing a key again replaces it", () => {
    const before = hostService("appVersion");
    provideService("appVersion", "9.9.9");
    expect(hostService("appVersion")).toBe("9.9.9");
    provideService("appVersion", before);
  });
});
