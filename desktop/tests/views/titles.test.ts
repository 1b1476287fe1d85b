import { describe, expect, test } from "vitest";
import {
  headingMatchesName,
  lazyNoteTitles,
  newNotePath,
  outlineOf,
  pathTitle,
  safeFileName,
  setHeadingTitle,
  titledPath,
  titleFromHeading,
  untitledName,
} from "../../src/views/titles";

describe("outline", () => {
  test.each([
    ["seven marks are no heading", "####### x", []],
    ["closing run removed", "### Step ###", [[3, "Step", 0]]],
    ["closing run without blank", "## Learn C#", [[2, "Learn C", 0]]],
    ["offsets in UTF-16 units", "中文\n# 一\n\n## 二  \n", [[1, "一", 3], [2, "二", 8]]],
    ["fenced lines skipped, any fence closes", "```\n# no\n~~~\n# yes", [[1, "yes", 13]]],
    ["an unclosed fence hides the rest", "# a\n```js\n# b\n## c", [[1, "a", 0]]],
    ["no text, no heading", "#\n#   \n#tag", []],
    ["frontmatter is not skipped", "---\n# t\n---", [[1, "t", 4]]],
  ])("%s", (_n, text, want) => {
    expect(outlineOf(text).map((o) => [o.level, o.text, o.offset])).toEqual(want);
  });
});

describe("title from heading", () => {
  test.each([
    ["second-level first, first-level next", "## Sub\n# Real\ntext", "Real"],
    ["ordinary text first", "hello\n# Later", null],
    ["tags and blanks passed over", "\n#tag\n\n# T  ", "T"],
    ["inside a fence ignored", "```\n# code\n```\n# Out", "Out"],
    ["frontmatter has no title", "---\ntitle: x\n---\n# T", null],
    ["wiki alias and marks", "# My [[Some Note|note]] *draft*", "My note draft"],
    ["wiki without alias", "# Notes on [[Thing]]", "Notes on"],
    ["marks and blank runs", "# a_b `c`   ~~d~~", "ab c d"],
    ["may be empty", "# [[x]]", ""],
    ["empty text", "", null],
  ])("%s", (_n, text, want) => {
    expect(titleFromHeading(text)).toBe(want);
  });
});

describe("file names", () => {
  test.each([
    ["forbidden only", '/:*?<>|#^[]\\"', "untitled"],
    ["mixed", ' ..a: b?  c/d.. ', "a b cd"],
    ["long", "x".repeat(100), "x".repeat(80)],
    ["trim after cut", "a".repeat(79) + " b", "a".repeat(79)],
  ])("%s", (_n, text, want) => {
    expect(safeFileName(text)).toBe(want);
  });

  test("fallback and paths", () => {
    expect(safeFileName("???", "未命名")).toBe("未命名");
    expect(titledPath("a/b/old.markdown", "New: Title")).toBe("a/b/New Title.md");
    expect(titledPath("old.md", "T")).toBe("T.md");
    expect(pathTitle("x/Note.MarkDown")).toBe("Note");
  });

  test("untitled names", () => {
    expect(untitledName("untitled", ["untitled.md", "untitled 1.md"])).toBe("untitled 2.md");
    expect(untitledName("untitled", ["untitled 1.md"])).toBe("untitled.md");
    expect(newNotePath("d", ["d/untitled.md", "untitled 1.md", "d/e/untitled 1.md"])).toBe("d/untitled 1.md");
    expect(newNotePath("", ["untitled.md"])).toBe("untitled 1.md");
  });

  test("heading rewrite replaces only the title line", () => {
    expect(setHeadingTitle("\n## s\n# Old\r\nbody\n", "New")).toBe("\n## s\n# New\nbody\n");
    expect(setHeadingTitle("text\n# Old", "New")).toBe("text\n# Old");
  });

  test("heading matches name", () => {
    expect(headingMatchesName("My Note", "# my note?\nx")).toBe(true);
    expect(headingMatchesName("My Note", "# Other")).toBe(false);
    expect(headingMatchesName("x", "")).toBe(false);
    expect(headingMatchesName("x", "plain")).toBe(false);
  });
});

describe("the titles offered by [[ completion", () => {
  test("are made when first asked for, once, from the listing given", () => {
    const files = ["a/第一.md", "b/Two.markdown", "c.md"];
    let reads = 0;
    const counted = new Proxy(files, {
      get(t, k, r) {
        if (k === "map") reads++;
        return Reflect.get(t, k, r);
      },
    });
    const titles = lazyNoteTitles(counted);
    expect(reads).toBe(0);
    const made = titles();
    expect(made).toEqual([
      { title: "第一", path: "a/第一.md" },
      { title: "Two", path: "b/Two.markdown" },
      { title: "c", path: "c.md" },
    ]);
    expect(titles()).toBe(made);
    expect(reads).toBe(1);
  });
});
