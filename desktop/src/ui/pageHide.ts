// Work that must not wait once the page is going away: a reload, a closed
// tab, or a tab sent to the background (which may be discarded unseen).
// Gives the function that stops listening.
export function whenPageHides(fn: () => void): () => void {
  const onHide = () => fn();
  const onVisibility = () => {
    if (document.visibilityState === "hidden") fn();
  };
  window.addEventListener("pagehide", onHide);
  document.addEventListener("visibilitychange", onVisibility);
  return () => {
    window.removeEventListener("pagehide", onHide);
    document.removeEventListener("visibilitychange", onVisibility);
  };
}
