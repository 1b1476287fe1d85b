// @vitest-environment jsdom
// SVG pictures become blobs only after everything that could run is removed,
// since a blob: address opened on its own is a page of the app's origin.
import { describe, expect, test } from "vitest";
import { imageBlob, sanitiseSvg } from "../../src/attachments/imageBlob";

const enc = (s: string) => new TextEncoder().encode(s);
const NS = 'xmlns="http://www.w3.org/2000/svg"';

function read(b: Blob, as: "text"): Promise<string>;
function read(b: Blob, as: "buffer"): Promise<ArrayBuffer>;
function read(b: Blob, as: "text" | "buffer"): Promise<string | ArrayBuffer> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result as string | ArrayBuffer);
    r.onerror = () => reject(r.error);
    if (as === "text") r.readAsText(b);
    else r.readAsArrayBuffer(b);
  });
}

function parse(xml: string): Document {
  const doc = new DOMParser().parseFromString(xml, "image/svg+xml");
  expect(doc.getElementsByTagName("parsererror").length, xml).toBe(0);
  return doc;
}

describe("SVG sanitising", () => {
  test.each([
    ["script element", `<svg ${NS}><script>parent.x=1</script><circle r="5"/></svg>`],
    ["CDATA script", `<svg ${NS}><script><![CDATA[ localStorage.clear() ]]></script><rect width="1" height="1"/></svg>`],
    ["onload on the root", `<svg ${NS} onload="alert(1)"><rect width="1" height="1"/></svg>`],
    ["event handler on a shape", `<svg ${NS}><circle r="5" onmouseover="alert(1)"/></svg>`],
    ["javascript: link", `<svg ${NS} xmlns:xlink="http://www.w3.org/1999/xlink"><a xlink:href="javascript:alert(1)"><text>x</text></a><a href="javascript:alert(2)"><rect width="1" height="1"/></a></svg>`],
    ["foreignObject with html", `<svg ${NS}><foreignObject><body xmlns="http://www.w3.org/1999/xhtml"><img src="x" onerror="alert(1)"/><iframe src="javascript:alert(1)"/></body></foreignObject></svg>`],
    ["animate that sets an href", `<svg ${NS}><a><animate attributeName="href" values="javascript:alert(1)"/><text>t</text></a></svg>`],
    ["set element", `<svg ${NS}><set attributeName="onmouseover" to="alert(1)"/></svg>`],
    ["use of another document", `<svg ${NS} xmlns:xlink="http://www.w3.org/1999/xlink"><use xlink:href="data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=#x"/><use href="https://evil.example/a.svg#x"/></svg>`],
    ["iframe in svg", `<svg ${NS}><iframe xmlns="http://www.w3.org/1999/xhtml" src="javascript:alert(1)"/></svg>`],
  ])("%s runs nothing", (_name, svg) => {
    const out = sanitiseSvg(enc(svg));
    const doc = parse(out);
    expect(doc.documentElement.localName).toBe("svg");
    expect(doc.querySelector("script, foreignObject, iframe, set, animate, embed, object")).toBeNull();
    for (const use of Array.from(doc.getElementsByTagName("use")))
      for (const a of Array.from(use.attributes)) if (/href$/.test(a.name)) expect(a.value.startsWith("#")).toBe(true);
    for (const el of Array.from(doc.getElementsByTagName("*"))) {
      for (const a of Array.from(el.attributes)) {
        expect(a.name.toLowerCase().startsWith("on"), `${el.localName} ${a.name}`).toBe(false);
        expect(a.value.replace(/\s/g, "")).not.toMatch(/^javascript:/i);
      }
    }
  });

  test("the picture itself is kept: shapes, gradients, text, namespaced links", () => {
    const svg =
      `<?xml version="1.0" encoding="UTF-8"?>\n<svg ${NS} xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 10 10" width="10" height="10">` +
      `<defs><linearGradient id="g"><stop offset="0" stop-color="red"/></linearGradient></defs>` +
      `<rect id="r" width="10" height="10" fill="url(#g)"/><use xlink:href="#r"/><text x="1" y="5">中文 &amp; 图</text></svg>`;
    const doc = parse(sanitiseSvg(enc(svg)));
    const root = doc.documentElement;
    expect(root.getAttribute("viewBox")).toBe("0 0 10 10");
    expect(doc.querySelector("linearGradient stop")?.getAttribute("stop-color")).toBe("red");
    expect(doc.querySelector("rect")?.getAttribute("fill")).toBe("url(#g)");
    expect(doc.querySelector("use")?.getAttributeNS("http://www.w3.org/1999/xlink", "href")).toBe("#r");
    expect(doc.querySelector("text")?.textContent).toBe("中文 & 图");
  });

  test.each([
    ["not XML", "<svg><g></svg"],
    ["an HTML page named .svg", "<html><body><script>alert(1)</script></body></html>"],
    ["empty", ""],
  ])("%s becomes an empty picture", (_name, text) => {
    const doc = parse(sanitiseSvg(enc(text)));
    expect(doc.documentElement.localName).toBe("svg");
    expect(doc.documentElement.childNodes.length).toBe(0);
  });

  test("only SVG is rewritten; other pictures keep their bytes", async () => {
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]);
    const b = imageBlob(png, "image/png");
    expect(b.type).toBe("image/png");
    expect(new Uint8Array(await read(b, "buffer"))).toEqual(png);
    const s = imageBlob(enc(`<svg ${NS} onload="alert(1)"><circle r="1"/></svg>`), "image/svg+xml");
    expect(s.type).toBe("image/svg+xml");
    expect(await read(s, "text")).not.toContain("onload");
  });
});
