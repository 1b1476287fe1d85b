import { describe, expect, it } from "vitest";
import { fullTime, relativeTime, sizeLabel, sourceLabel } from "../../src/panels/labels";
import { wordCount } from "../../src/panels/wordCount";

const local = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();

describe("relativeTime", () => {
  const now = local(2026, 1, 1, 0, 30);
  it.each([
    [now - 30_000, "刚才"],
    [now, "刚才"],
    [now - 5 * 60_000, "5 分钟前"],
    [now - 59 * 60_000 - 59_000, "59 分钟前"],
    // across the day boundary: 00:30 now, 23:05 yesterday (and also the previous year)
    [local(2025, 12, 31, 23, 5), "昨天 23:05"],
    [local(2025, 12, 30, 8, 5), "2025年12月30日 08:05"],
    [now + 120_000, "今天 00:32"],
  ])("%s → %s", (t, label) => expect(relativeTime(t, now)).toBe(label));

  it("today, yesterday and earlier dates in the same year", () => {
    const noon = local(2026, 3, 15, 12, 0);
    expect(relativeTime(local(2026, 3, 15, 9, 7), noon)).toBe("今天 09:07");
    expect(relativeTime(local(2026, 3, 14, 8, 5), noon)).toBe("昨天 08:05");
    expect(relativeTime(local(2026, 3, 13, 23, 59), noon)).toBe("3月13日 23:59");
    expect(relativeTime(local(2025, 3, 15, 9, 7), noon)).toBe("2025年3月15日 09:07");
  });

  it.each([NaN, Infinity, -Infinity, 8.64e15 + 1])("gives nothing for the invalid time %s", (t) => {
    expect(relativeTime(t, Date.now())).toBe("");
    expect(fullTime(t)).toBe("");
  });
});

describe("fullTime", () => {
  it("pads every field", () => expect(fullTime(local(2024, 5, 1, 8, 9, 3))).toBe("2024-05-01 08:09:03"));
});

describe("sizeLabel", () => {
  it.each([
    [undefined, ""],
    [null, ""],
    [NaN, ""],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [5 * 1_048_576 + 104_858, "5.1 MB"],
  ])("%s → %s", (n, label) => expect(sizeLabel(n as number | undefined)).toBe(label));
});

describe("sourceLabel", () => {
  it.each([
    [{ kind: "local" as const }, "本机快照"],
    [{ kind: "cloud" as const, version: 7, mine: true }, "云端 v7 · 这台设备"],
    [{ kind: "cloud" as const, version: 8, mine: false }, "云端 v8 · 另一台设备"],
    [{ kind: "cloud" as const, version: 9, mine: true, deleted: true }, "云端 v9 · 删除"],
  ])("%j → %s", (e, label) => expect(sourceLabel(e)).toBe(label));
});

describe("wordCount", () => {
  it.each([
    ["你好 world 3.14", 4, 13],
    ["- word", 2, 6],
    ["1,000,000 people", 2, 16],
    ["안녕하세요", 5, 5],
    ["ひらがなカタカナ", 8, 8],
    ["it's a well-known fact_x", 4, 24],
    ["", 0, 0],
    ["end. 3.", 2, 7],
    ["a\nb\r\n", 2, 5],
    ["emoji 😀 ok", 2, 11],
    ["v1.2.3 and 1,2", 3, 14],
  ])("%j counts %i words and %i characters", (text, words, characters) => {
    expect(wordCount(text)).toEqual({ words, characters });
  });
});
