// @vitest-environment jsdom
import { describe, expect, test } from "vitest";
import {
  frameDocument,
  hasScripts,
  prepareFrameDoc,
  readSidecar,
  resourceAllowed,
  scriptJson,
  sidecarPath,
  withReflow,
  writeSidecar,
} from "../../src/viewers/html/html";

const parse = (html: string) => new DOMParser().parseFromString(html, "text/html");

describe("sidecar", () => {
  test("written form", () => {
    expect(sidecarPath("notes/tool.html")).toBe("notes/tool.html.data.json");
    expect(writeSidecar({ a: "1" })).toBe('{\n  "pelnik": "html-storage",\n  "version": 1,\n  "local": {\n    "a": "1"\n  }\n}\n');
  });
  test.each<[string | null, Record<string, string>]>([
    [null, {}],
    ["", {}],
    ["not json", {}],
    ["[1,2]", {}],
    ['"text"', {}],
    ['{"pelnik":"html-storage","version":1,"local":{"a":"1","n":2,"o":{}}}', { a: "1" }],
    ['{"a":"x","b":3}', { a: "x" }],
    ['{"local":["x"]}', {}],
  ])("%s", (text, want) => {
    expect(readSidecar(text)).toEqual(want);
  });
  test("round trip", () => {
    const m = { "k<": "v\u2028</script>" };
    expect(readSidecar(writeSidecar(m))).toEqual(m);
  });
});

describe("script detection", () => {
  test.each<[string, boolean]>([
    ["<p>plain</p>", false],
    ["<script>1</script>", true],
    ['<button onclick="x()">b</button>', true],
    ['<div ONMOUSEOVER="x">b</div>', true],
    ['<a href=" JavaScript:alert(1)">a</a>', true],
    ['<img src="javascript:x">', true],
    ['<a href="https://x/javascript:">a</a>', false],
    ['<div data-on="x" on-x="1">b</div>', false],
  ])("%s", (html, want) => {
    expect(hasScripts(parse(html))).toBe(want);
  });
});

describe("resources a page may pull in", () => {
  test.each<[string, "script" | "style" | "image", boolean]>([
    ["lib/app.js", "script", true],
    ["lib/app.mjs", "script", true],
    ["notes/secret.md", "script", false],
    ["notes/secret.md", "style", false],
    ["tool.html.data.json", "script", false],
    ["other.html", "script", false],
    [".larko/cache/content.json", "script", false],
    [".larko/x.js", "script", false],
    [".trash/old.css", "style", false],
    ["a.css", "style", true],
    ["a.css", "script", false],
    ["img/p.PNG", "image", true],
    ["img/p.svg", "image", true],
    ["img/p.md", "image", false],
  ])("%s as %s: %s", (path, kind, want) => {
    expect(resourceAllowed(path, kind)).toBe(want);
  });
});

describe("preparing the frame document", () => {
  const vault: Record<string, string> = {
    "tools/app.js": "window.x = 1;",
    "tools/style.css": "body{color:red}",
    "notes/secret.md": "SECRET",
    "tools/page.html.data.json": writeSidecar({ saved: "yes" }),
  };
  const readText = async (p: string) => {
    if (p in vault) return vault[p];
    throw new Error("missing");
  };
  const resolveAsset = (p: string) => (p === "tools/pic.png" ? "data:image/png;base64,AA==" : null);

  test("without scripts: images resolved, styles inlined, web styles dropped, links open apart", async () => {
    const p = await prepareFrameDoc({
      path: "tools/page.html",
      html: '<html><head><link rel="stylesheet" href="style.css"><link rel="stylesheet" href="https://cdn/x.css"><link rel="stylesheet" href="../notes/secret.md"></head><body><img src="pic.png"><img src="gone.png"><img src="https://x/y.png"><a href="https://e">e</a><script src="app.js"></script></body></html>',
      scriptsAllowed: false,
      resolveAsset,
      readText,
      narrow: false,
    });
    expect(p.hasScripts).toBe(true);
    expect(p.storage).toBeNull();
    expect(p.missing).toBe(2);
    expect(p.doc.startsWith("<!doctype html><html>")).toBe(true);
    expect(p.doc).toContain("<style>body{color:red}</style>");
    expect(p.doc).not.toContain("cdn/x.css");
    expect(p.doc).not.toContain("SECRET");
    expect(p.doc).toContain('src="data:image/png;base64,AA=="');
    expect(p.doc).toContain('src="https://x/y.png"');
    expect(p.doc).toContain('title="https://e" target="_blank"');
    expect(p.doc).toContain('<script src="app.js">');
  });

  test("with scripts: vault scripts inlined, notes refused, storage shim first with the sidecar's data", async () => {
    const p = await prepareFrameDoc({
      path: "tools/page.html",
      html: '<html><head><title>t</title></head><body><script src="app.js"></script><script src="../notes/secret.md"></script></body></html>',
      scriptsAllowed: true,
      resolveAsset,
      readText,
      narrow: true,
    });
    expect(p.missing).toBe(1);
    expect(p.storage).toEqual({ saved: "yes" });
    const doc = frameDocument(p, { saved: "</script><b>" }, false);
    expect(doc).toContain("window.x = 1;");
    expect(doc).not.toContain("SECRET");
    expect(doc.indexOf('data-pelnik="storage"')).toBeLessThan(doc.indexOf("<title>"));
    expect(doc).toContain('data-pelnik="measure"');
    expect(doc).toContain(scriptJson({ saved: "</script><b>" }));
    expect(doc).not.toContain("</script><b>");
    expect(withReflow(doc).indexOf('data-pelnik="reflow"')).toBeLessThan(withReflow(doc).indexOf("</head>"));
  });

  test("the storage shim keeps a page's storage in memory and reports changes", async () => {
    const p = await prepareFrameDoc({ path: "t.html", html: "<p>x</p>", scriptsAllowed: true, resolveAsset, readText, narrow: false });
    const shim = new DOMParser().parseFromString(frameDocument(p, { a: "1" }, false), "text/html").querySelector('script[data-pelnik="storage"]')!.textContent!;
    const posted: unknown[] = [];
    const fakeWindow: Record<string, unknown> = {};
    const fakeDoc = {};
    // Runs the shim against stand-ins for the frame's window, document and parent.
    new Function("window", "document", "parent", shim)(fakeWindow, fakeDoc, { postMessage: (m: unknown) => posted.push(m) });
    const ls = fakeWindow.localStorage as Storage;
    expect(ls.getItem("a")).toBe("1");
    ls.setItem("b", 2 as unknown as string);
    expect(ls.length).toBe(2);
    expect((ls as unknown as Record<string, string>).b).toBe("2");
    expect(posted.at(-1)).toEqual({ type: "pelnik-storage", name: "local", data: { a: "1", b: "2" } });
    ls.removeItem("a");
    expect(ls.key(0)).toBe("b");
    (fakeWindow.sessionStorage as Storage).setItem("s", "1");
    expect(posted.at(-1)).toMatchObject({ name: "session" });
    expect((fakeDoc as { cookie: string }).cookie).toBe("");
  });
});
