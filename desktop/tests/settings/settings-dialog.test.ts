import { expect, test } from "vitest";
import { accountLabel, isLoopbackUrl, syncMode } from "../../src/settings/SettingsDialog";
import { lastUsedText, mcpEndpoint, tokenName } from "../../src/settings/McpTokens";

test("sync mode badge", () => {
  expect(syncMode(null, false).badge).toBe("本地模式");
  expect(syncMode({ serverUrl: "http://127.0.0.1:8080" }, false)).toMatchObject({ badge: "这台电脑当服务器", tone: "lan" });
  expect(syncMode({ serverUrl: "http://[::1]:8080" }, false).tone).toBe("lan");
  expect(syncMode({ serverUrl: "https://notes.example.com/" }, true).tone).toBe("lan");
  expect(syncMode({ serverUrl: "https://notes.example.com:8443/" }, false)).toMatchObject({ badge: "远程服务器 notes.example.com:8443", tone: "remote" });
  expect(isLoopbackUrl("not a url")).toBe(false);
});

test.each([
  ["http://localhost:8080", "me-abc123@larko.local", "已连到这台电脑上的同步服务"],
  ["https://notes.example.com", "me-abc123@larko.local", "已登录 me-abc123@larko.local"],
  // Only the local server's generated address counts, not any ".local" one on loopback.
  ["http://127.0.0.1:8080", "anna@office.local", "已登录 anna@office.local"],
  ["http://localhost:8080", "me-abc123@other.local", "已登录 me-abc123@other.local"],
  ["https://notes.example.com", "paired-user-42", "已通过配对码连上"],
  ["https://notes.example.com", "a@b.c", "已登录 a@b.c"],
])("account label %s %s", (serverUrl, email, want) => {
  expect(accountLabel({ serverUrl, email })).toBe(want);
});

test("the account of a local server that is not running is not called connected", () => {
  expect(accountLabel({ serverUrl: "http://127.0.0.1:8080", email: "me-abc123@larko.local" }, true)).toBe("这台电脑上的同步服务没有在运行");
});

test("token names, endpoint and last use", () => {
  expect(tokenName("  ")).toBe("未命名");
  expect(tokenName("  agent ")).toBe("agent");
  expect(tokenName("x".repeat(10_000))).toHaveLength(100);
  expect(mcpEndpoint("http://h:8080///")).toBe("http://h:8080/mcp");
  expect(lastUsedText(undefined)).toBe("还没用过");
  expect(lastUsedText("soon")).toBe("soon");
  expect(lastUsedText("2024-05-01T10:00:00Z")).not.toBe("2024-05-01T10:00:00Z");
});
