// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { AppRoot } from "../src/workspace/AppRoot";
import { ErrorBoundary, errorDetail } from "../src/workspace/ErrorBoundary";
import "../src/features"; // the feature modules register with the hosts, as the page's entry does

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});

test("the root controller draws the first-run frame", async () => {
  vi.spyOn(console, "error").mockImplementation(() => {}); // jsdom has no private origin storage to list
  act(() => root.render(<ErrorBoundary><AppRoot /></ErrorBoundary>));
  const deadline = performance.now() + 10_000;
  while (!host.querySelector("[data-app-root]") && performance.now() < deadline) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
  expect(host.querySelector("[data-app-root] .top-bar")).not.toBeNull();
  expect(host.querySelector(".welcome-card h1")?.textContent).toBe("欢迎使用 Larko Note");
});

function Boom(): never {
  throw new TypeError("坏了");
}

test("a render error shows the error card instead of a blank page", () => {
  const log = vi.spyOn(console, "error").mockImplementation(() => {});
  act(() => root.render(<ErrorBoundary><Boom /></ErrorBoundary>));
  expect(host.querySelector(".err-card h2")?.textContent).toBe("界面出了点问题");
  expect(host.querySelector(".err-detail")?.textContent).toMatch(/^TypeError: 坏了\n\n/);
  const buttons = [...host.querySelectorAll(".err-card button")].map((b) => b.textContent);
  expect(buttons).toEqual(["复制错误信息", "重新加载"]);
  expect(log.mock.calls.some((c) => c[0] === "Larko Note 渲染崩溃：")).toBe(true);
});

test("errorDetail omits the blank line when there is no stack", () => {
  const e = new Error("x");
  e.stack = undefined;
  expect(errorDetail(e)).toBe("Error: x");
});
