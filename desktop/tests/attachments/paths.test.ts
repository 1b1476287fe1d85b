import { describe, expect, test } from "vitest";
import { attachmentName, attachmentPath, collisionFreePath, imageMime, numberedPath } from "../../src/attachments/paths";

const day = new Date(Date.UTC(2026, 11, 13, 23, 59));

describe("attachment names", () => {
  test.each([
    ["subfolder", "a/n.md", "shot.png", "a/Attachments/20261213-shot.png"],
    ["subfolder", "n.md", "shot.png", "Attachments/20261213-shot.png"],
    ["beside", "a/b/n.md", "x.jpg", "a/b/20261213-x.jpg"],
    ["beside", "n.md", "x.jpg", "20261213-x.jpg"],
    ["vault", "a/n.md", "my/photo.jpg", "Attachments/20261213-my_photo.jpg"],
    ["bogus", "a/n.md", "a\\b.png", "Attachments/20261213-a_b.png"],
  ])("%s for %s: %s → %s", (mode, note, name, want) => {
    expect(attachmentPath(mode, note, name, day)).toBe(want);
  });

  test("the date is the UTC day", () => {
    expect(attachmentName("a.png", new Date(Date.UTC(2027, 0, 1, 0, 0)))).toBe("20270101-a.png");
  });

  test.each([
    ["a/20261213-shot.png", 1, "a/20261213-shot-1.png"],
    ["a/x.tar.gz", 2, "a/x.tar-2.gz"],
    ["a/README", 1, "a/README-1"],
    ["a/.gitignore", 3, "a/.gitignore-3"],
    ["v1.0/name.", 1, "v1.0/name.-1"],
    ["图片/截图.PNG", 1, "图片/截图-1.PNG"],
  ])("numbered %s #%d → %s", (path, n, want) => {
    expect(numberedPath(path, n)).toBe(want);
  });

  test("image types by extension", () => {
    expect(["a.svg", "a.GIF", "a.webp", "a.JPG", "a.png", "a.jpeg"].map(imageMime)).toEqual([
      "image/svg+xml",
      "image/gif",
      "image/webp",
      "image/jpeg",
      "image/png",
      "image/jpeg",
    ]);
  });
});

describe("collision-free paths", () => {
  test("counts from the unnumbered name, before the extension", async () => {
    const taken = new Set(["A/x.png", "A/x-1.png"]);
    expect(await collisionFreePath("A/x.png", async (p) => taken.has(p))).toBe("A/x-2.png");
  });

  test("a name without an extension gets its counter at the end", async () => {
    const taken = new Set(["A/20261213-README", "A/20261213-README-1"]);
    expect(await collisionFreePath("A/20261213-README", async (p) => taken.has(p))).toBe("A/20261213-README-2");
  });

  test("a failing check counts as taken, and the search ends", async () => {
    const seen: string[] = [];
    const path = await collisionFreePath("x.png", async (p) => {
      seen.push(p);
      if (p === "x.png") throw new Error("denied");
      return false;
    });
    expect(path).toBe("x-1.png");
    await expect(collisionFreePath("y.png", async () => true, 5)).rejects.toThrow("找不到空闲的文件名");
  });
});
