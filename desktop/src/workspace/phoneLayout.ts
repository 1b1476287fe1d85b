// When the root controller shows the phone layout instead of the desktop
// workspace.

/** Phones always get the phone layout; other devices while the window is narrow. */
export const NARROW_QUERY = "(max-width: 768px)";

export function isPhoneAgent(userAgent: string): boolean {
  return /android|iphone|ipad/i.test(userAgent);
}

export function usesPhoneLayout(userAgent: string, narrowWindow: boolean): boolean {
  return isPhoneAgent(userAgent) || narrowWindow;
}
