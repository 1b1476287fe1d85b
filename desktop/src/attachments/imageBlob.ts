// Picture bytes as a blob the page can show. An SVG file is a document that
// may carry scripts: inside <img> they never run, but a blob: address opened
// on its own (new tab, middle click, drag) is a page of the application's
// origin, with its storage and keys. So SVG bytes are sanitised (DOMPurify's
// SVG profile) before they become a blob: what is left draws the same picture
// and runs nothing, wherever it is opened.
import DOMPurify from "dompurify";

const SVG_NS = "http://www.w3.org/2000/svg";

// An instance of its own, so its hook touches no other sanitiser. <use> is
// kept (diagrams and icon sheets are made of it) but may only point inside
// the same picture: "#id", never another document.
let purifier: ReturnType<typeof DOMPurify> | null = null;
function svgPurifier(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook("uponSanitizeAttribute", (node, data) => {
    if (node.nodeName.toLowerCase() !== "use") return;
    if ((data.attrName === "href" || data.attrName === "xlink:href") && !/^#[^\s]*$/.test(data.attrValue)) data.keepAttr = false;
  });
  p.addHook("afterSanitizeAttributes", (node) => {
    if (node.nodeName.toLowerCase() === "use" && !node.hasAttribute("href") && !node.hasAttribute("xlink:href")) node.remove();
  });
  return (purifier = p);
}
const EMPTY_SVG = `<svg xmlns="${SVG_NS}"/>`;

/** The SVG document in `bytes` with everything that could run removed, as XML text. */
export function sanitiseSvg(bytes: Uint8Array): string {
  const text = new TextDecoder("utf-8").decode(bytes);
  // A file that is no well-formed SVG document would show nothing as a picture.
  const doc = new DOMParser().parseFromString(text, "image/svg+xml");
  const root = doc.documentElement;
  if (!root || root.namespaceURI !== SVG_NS || root.localName !== "svg" || doc.getElementsByTagName("parsererror").length)
    return EMPTY_SVG;
  // DOMPurify takes the text through the HTML parser, which knows SVG's
  // foreign content (CDATA, xlink attributes); the clean tree is written back
  // as XML, so what the picture shows is exactly what was checked.
  const clean = svgPurifier().sanitize(text, {
    USE_PROFILES: { svg: true, svgFilters: true },
    ADD_TAGS: ["use"],
    RETURN_DOM: true,
  }) as unknown as HTMLElement;
  const svg = Array.from(clean.children).find((e) => e.namespaceURI === SVG_NS && e.localName === "svg");
  if (!svg) return EMPTY_SVG;
  return new XMLSerializer().serializeToString(svg);
}

/** A blob of the picture's bytes with `type`; SVG comes out sanitised. */
export function imageBlob(bytes: Uint8Array, type: string): Blob {
  if (type.toLowerCase().startsWith("image/svg")) return new Blob([sanitiseSvg(bytes)], { type: "image/svg+xml" });
  return new Blob([bytes as BlobPart], { type });
}

/** An object address for the picture (release it with URL.revokeObjectURL). */
export function imageObjectUrl(bytes: Uint8Array, type: string): string {
  return URL.createObjectURL(imageBlob(bytes, type));
}
