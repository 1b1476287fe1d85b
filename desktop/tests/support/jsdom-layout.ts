// jsdom lays nothing out and has no rectangles for text ranges; CodeMirror
// measures text through them (cursor layer, coordsAtPos). Empty rectangles
// stand in, as for an element that is not displayed, so the log shows only
// real problems. Import this first in a jsdom test that mounts an editor.
if (typeof Range !== "undefined") {
  const empty = () => ({ x: 0, y: 0, width: 0, height: 0, top: 0, right: 0, bottom: 0, left: 0, toJSON: () => ({}) }) as DOMRect;
  if (typeof Range.prototype.getClientRects !== "function") {
    Range.prototype.getClientRects = function () {
      const list = [] as unknown as DOMRectList & DOMRect[];
      (list as unknown as { item: (i: number) => DOMRect | null }).item = () => null;
      return list;
    };
  }
  if (typeof Range.prototype.getBoundingClientRect !== "function") Range.prototype.getBoundingClientRect = empty;
}
export {};
