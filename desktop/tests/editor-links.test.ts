// @vitest-environment jsdom
import { afterEach, describe, expect, test, vi } from "vitest";
import { growth } from "./support/growth";
import {
  attachmentFolder,
  classifyLink,
  escapeLinkPath,
  findWikiLinks,
  headingSlug,
  joinPath,
  noteTitle,
  notePathCandidates,
  openExternal,
  openLink,
  openableUrl,
  relativeLink,
  resolveRelative,
  wikiTargets,
} from "../src/editor/links";

describe("wiki links and titles", () => {
  test.each([
    ["[[A]] and [[ B |alias]] and ![[C]] and [[A]]", ["A", "B", "C"]],
    ["[[a]b]] [[]] [[ ]] [[x|y|z]]", ["x"]],
    ["no links [single] [[open", []],
    ["[[dir/Note.md]] [[Ünï cödé]]", ["dir/Note.md", "Ünï cödé"]],
  ])("wikiTargets(%j)", (text, want) => {
    expect(wikiTargets(text)).toEqual(want);
  });

  test("aliases are trimmed and offsets kept", () => {
    expect(findWikiLinks("x [[ T | shown ]]")).toEqual([{ index: 2, length: 15, target: "T", alias: "shown" }]);
  });

  test.each([
    ["a/b/Note.md", "Note"],
    ["Top.MARKDOWN", "Top"],
    ["x/y.md.md", "y.md"],
    ["pic.png", "pic.png"],
    ["dir.md/file", "file"],
  ])("noteTitle(%j) = %j", (path, title) => expect(noteTitle(path)).toBe(title));

  test("wiki targets never take a quadratic time on hostile text", () => {
    const hostile = (k: number) => wikiTargets("[[".repeat(k) + "|" + "]".repeat(10));
    expect(growth(hostile, 100_000 / 64, 8)).toBeLessThan(24);
  });
});

describe("classifyLink", () => {
  test.each([
    ["", "anchor", ""],
    ["  ", "anchor", ""],
    ["#Intro", "anchor", "Intro"],
    ["//example.com/x", "external", "https://example.com/x"],
    ["HTTPS://x.y", "external", "HTTPS://x.y"],
    ["mailto:a@b.c", "external", "mailto:a@b.c"],
    ["obsidian://open?path=a", "external", "obsidian://open?path=a"],
    ["javascript:alert(1)", "external", "javascript:alert(1)"],
    ["?q=1", "anchor", "q=1"],
    ["doc.pdf", "asset", "doc.pdf"],
    ["a/b/img.PNG#frag", "asset", "a/b/img.PNG"],
    ["notes/Other", "note", "notes/Other"],
    ["notes/Other.md?x", "note", "notes/Other.md"],
    ["Other.Markdown", "note", "Other.Markdown"],
    ["dir.v2/file", "note", "dir.v2/file"],
    ["weird.ä", "note", "weird.ä"],
  ])("%j is %s %j", (text, kind, target) => {
    expect(classifyLink(text)).toEqual({ kind, target });
  });
});

describe("resolveRelative and candidates", () => {
  test.each([
    ["a/b/c.md", "../x/y.png", "a/x/y.png"],
    ["a/b/c.md", "/x.png", "x.png"],
    ["a/b/c.md", "../../../../x.png", "x.png"],
    ["a/b/c.md", "./img%20one.png#frag", "a/b/img one.png"],
    ["a/b/c.md", "bad%E0.png", "a/b/bad%E0.png"],
    ["top.md", "x//y/./z", "x/y/z"],
    [null, "a/b", "a/b"],
    ["", "../a", "a"],
  ])("resolveRelative(%j, %j) = %j", (note, target, want) => {
    expect(resolveRelative(note, target)).toBe(want);
  });

  test.each([
    ["a/Note", ["a/Note.md", "a/Note.markdown", "a/Note"]],
    ["a/Note.MD", ["a/Note.MD"]],
    ["x.markdown", ["x.markdown"]],
    ["pic.png", ["pic.png.md", "pic.png.markdown", "pic.png"]],
  ])("notePathCandidates(%j)", (path, want) => expect(notePathCandidates(path)).toEqual(want));

  test.each([
    ["Hello World", "hello-world"],
    ["  Ünïcode  标题 2 ", "ünïcode-标题-2"],
    ["a_b - c!?", "a_b---c"],
    ["", ""],
  ])("headingSlug(%j) = %j", (text, slug) => expect(headingSlug(text)).toBe(slug));
});

describe("attachment paths", () => {
  test.each([
    ["beside", "a/b/n.md", "a/b"],
    ["beside", "n.md", ""],
    ["subfolder", "a/n.md", "a/Attachments"],
    ["subfolder", "n.md", "Attachments"],
    ["vault", "a/n.md", "Attachments"],
    ["bogus", "a/n.md", "Attachments"],
    ["beside", "", "Attachments"],
    ["subfolder", undefined, "Attachments"],
  ])("attachmentFolder(%j, %j) = %j", (mode, note, want) => {
    expect(attachmentFolder(mode, note)).toBe(want);
  });

  test("joinPath", () => {
    expect(joinPath("", "x.png")).toBe("x.png");
    expect(joinPath("a/b", "x.png")).toBe("a/b/x.png");
  });

  test.each([
    ["a/b/n.md", "a/b/Attachments/x.png", "Attachments/x.png"],
    ["a/b/n.md", "Attachments/x.png", "../../Attachments/x.png"],
    ["n.md", "a/x.png", "a/x.png"],
    ["a/n.md", "a/x.png", "x.png"],
    ["a/b/n.md", "a/c/x.png", "../c/x.png"],
    ["a/n.md", "a", "../a"],
    ["n.md", "c:x.png", "./c:x.png"],
  ])("relativeLink(%j, %j) = %j", (note, target, want) => {
    expect(relativeLink(note, target)).toBe(want);
  });

  test("escapeLinkPath escapes the characters that break or redirect a link", () => {
    expect(escapeLinkPath("a b/(1)<2>.png")).toBe("a%20b/%281%29%3C2%3E.png");
    expect(escapeLinkPath("a#1 q?.png 100%.png")).toBe("a%231%20q%3F.png%20100%25.png");
    expect(escapeLinkPath("中文/ä.png")).toBe("中文/ä.png");
  });

  // Every name a file can have links back to itself.
  const odd = ["a#1.png", "q?.png", "100%.png", "%41.png", "a b (c).png", "<x>.png", "%E0%A4.png", "tab\there.png",
    "line\nbreak.png", "c:x.png", "#.png", "?", "..x", "x..", "中 文.png", "emoji 😀.png", "a%2Fb.png", "[x].png"];
  test.each(odd)("round trip of %j through the link", (name) => {
    for (const [note, folder] of [["n.md", ""], ["a/b/n.md", "a/b"], ["a/b/n.md", "a/b/Attachments"], ["a/b/n.md", "Attachments"], ["x/n.md", "y/z"]]) {
      const stored = joinPath(folder, name);
      const link = escapeLinkPath(relativeLink(note, stored));
      expect(resolveRelative(note, link)).toBe(stored);
      expect(classifyLink(link).kind).not.toBe("external");
      expect(link).not.toMatch(/[\s()<>]/);
    }
  });

  test("random names round trip", () => {
    const alphabet = ["a", "Z", "0", " ", "%", "#", "?", "(", ")", "<", ">", ".", "-", "_", "中", ":", "&", "=", "+", "\t", "'", '"', "!", "~", "\\"];
    let seed = 7;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n);
    for (let i = 0; i < 500; i++) {
      const segs: string[] = [];
      const depth = 1 + rnd(3);
      for (let d = 0; d < depth; d++) {
        let s = "";
        const len = 1 + rnd(8);
        for (let k = 0; k < len; k++) s += alphabet[rnd(alphabet.length)];
        if (s === "." || s === "..") s += "x";
        segs.push(s);
      }
      const stored = segs.join("/");
      const note = ["n.md", "a/n.md", segs.slice(0, -1).concat("n.md").join("/")][rnd(3)];
      expect(resolveRelative(note, escapeLinkPath(relativeLink(note, stored)))).toBe(stored);
    }
  });
});

describe("opening links", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    delete (globalThis as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__;
  });

  test.each([
    ["https://example.com/a", "https://example.com/a"],
    ["  HTTP://Example.com  ", "HTTP://Example.com"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["tel:+123", "tel:+123"],
    ["obsidian://open?path=a%2Fb", "obsidian://open?path=a%2Fb"],
    ["javascript:alert(1)", null],
    [" \u0000JaVaScRiPt:alert(1)", null],
    ["java\tscript:alert(1)", null],
    ["java\nscript:alert(1)", null],
    ["data:text/html,<b>x</b>", null],
    ["file:///etc/passwd", null],
    ["vbscript:x", null],
    ["notes/x.md", null],
  ])("openableUrl(%j) = %j", (url, want) => {
    expect(openableUrl(url)).toBe(want);
  });

  test("a refused or missing opener falls back to a new window; bad schemes reach neither", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    openExternal("https://a.example/");
    expect(open).toHaveBeenCalledWith("https://a.example/", "_blank", "noopener,noreferrer");

    const invoke = vi.fn(async () => {
      throw "denied";
    });
    (globalThis as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__ = { invoke };
    openExternal("mailto:x@y.z");
    await new Promise((r) => setTimeout(r, 0));
    expect(invoke).toHaveBeenCalledWith("open_url", { url: "mailto:x@y.z" }, "opener");
    expect(open).toHaveBeenLastCalledWith("mailto:x@y.z", "_blank", "noopener,noreferrer");

    open.mockClear();
    invoke.mockClear();
    for (const bad of ["javascript:alert(1)", "data:text/html,x", "file:///c:/x", "\tjavascript:x"]) openExternal(bad);
    await new Promise((r) => setTimeout(r, 0));
    expect(invoke).not.toHaveBeenCalled();
    expect(open).not.toHaveBeenCalled();

    open.mockImplementation(() => {
      throw new Error("blocked");
    });
    delete (globalThis as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__;
    expect(() => openExternal("https://x.example/")).not.toThrow();
  });

  test("openLink routes anchors, external targets and vault paths", () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    const onOpenPath = vi.fn();
    const page = document.createElement("div");
    page.innerHTML = "<h2>Other</h2><h2>Größe &amp; Maß</h2>";
    const scroll = vi.fn();
    for (const h of Array.from(page.querySelectorAll("h2"))) (h as HTMLElement).scrollIntoView = scroll;
    openLink("#gr%C3%B6%C3%9Fe--ma%C3%9F", { notePath: "a/n.md", page, onOpenPath });
    expect(scroll).toHaveBeenCalledTimes(1);
    expect(scroll.mock.instances[0]).toBe(page.querySelectorAll("h2")[1]);
    openLink("#other", { notePath: "a/n.md", page: null, onOpenPath });
    expect(scroll).toHaveBeenCalledTimes(1);
    openLink("../b/x%20y.md", { notePath: "a/n.md", onOpenPath });
    expect(onOpenPath).toHaveBeenLastCalledWith("b/x y.md");
    openLink("img.png", { notePath: "a/n.md", onOpenPath });
    expect(onOpenPath).toHaveBeenLastCalledWith("a/img.png");
    openLink("//example.com", { notePath: "a/n.md", onOpenPath });
    expect(open).toHaveBeenCalledWith("https://example.com", "_blank", "noopener,noreferrer");
    openLink("javascript:alert(1)", { notePath: "a/n.md", onOpenPath });
    expect(open).toHaveBeenCalledTimes(1);
    expect(onOpenPath).toHaveBeenCalledTimes(2);
  });
});
