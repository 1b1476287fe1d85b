import { describe, expect, test } from "vitest";
import { foundAny, parseAccountFile } from "../../src/settings/accountFile";
import { isBlankAddress } from "../../src/settings/LoginScreen";
import { isInsecurePublic, normalizeServerUrl } from "../../src/sync/api";

describe("account file", () => {
  test.each([
    [
      "the deploy script's file with CRLF line ends",
      "Larko Note 账号\r\n服务器地址: https://notes.example.com\r\n账号: admin@example.com\r\n密码: s3cret-pass\r\n",
      { server: "https://notes.example.com", email: "admin@example.com", password: "s3cret-pass" },
    ],
    [
      "full-width colons and indented lines",
      "  服务器地址：http://192.168.1.5:8080  \n\t账号：a@b.c\n密码：  p w  ",
      { server: "http://192.168.1.5:8080", email: "a@b.c", password: "p w" },
    ],
    ["the first colon of either kind splits", "账号：a:b", { email: "a:b" }],
    ["an ASCII colon before a full-width one", "账号:x：y", { email: "x：y" }],
    ["only a password", "密码: 12345678", { password: "12345678" }],
    ["the first matching line wins", "密码: one\n密码: two", { password: "one" }],
    ["a label line without a colon gives no value, later lines are not read", "账号 admin\n账号: later", {}],
    ["a lone carriage return stays inside the line", "密码: a\rb", { password: "a\rb" }],
    ["a label not at the start of the line is no label", "我的账号: x", {}],
    ["unrelated text", "hello\nworld: 1", {}],
    ["empty text", "", {}],
    ["binary junk", "\u0000\uFFFD\u0007::\n\u00ff", {}],
  ])("%s", (_name, text, want) => {
    const got = parseAccountFile(text);
    expect(got).toEqual(want);
    expect(foundAny(got)).toBe(Object.keys(want).length > 0);
  });
});

describe("server addresses", () => {
  test.each([
    ["", true],
    ["   ", true],
    ["http://", true],
    ["HTTPS://", true],
    ["https:", true],
    ["127.0.0.1:8080", false],
    ["notes.example.com", false],
  ])("blank address %j -> %s", (typed, blank) => {
    expect(isBlankAddress(typed)).toBe(blank);
  });

  test.each([
    // typed, normalised, public plain HTTP
    ["203.0.113.7:8080/", "http://203.0.113.7:8080", true],
    ["192.168.1.5:8080", "http://192.168.1.5:8080", false],
    ["172.20.1.1", "http://172.20.1.1", false],
    ["LOCALHOST:8080", "http://LOCALHOST:8080", false],
    ["notes.example.com", "https://notes.example.com", false],
    ["http://nas.local:8080", "http://nas.local:8080", false],
    ["http://notes.example.com", "http://notes.example.com", true],
  ])("%s normalises to %s (public plain HTTP: %s)", (typed, url, insecure) => {
    expect(normalizeServerUrl(typed)).toBe(url);
    expect(isInsecurePublic(normalizeServerUrl(typed))).toBe(insecure);
  });
});
