// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, test } from "vitest";
import { SecureContextNotice } from "../../src/sync/SecureContextNotice";
import { insecureContextText, insecureContextTitle } from "../../src/sync/secure-context";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

test("the notice shows its title, the explanation and the page's address", () => {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  act(() => root.render(<SecureContextNotice />));
  const box = host.querySelector("[data-insecure-context]")!;
  expect(box.getAttribute("role")).toBe("alert");
  expect(box.querySelector("h2")?.textContent).toBe(insecureContextTitle);
  expect(box.textContent).toContain(insecureContextText);
  expect(box.querySelector("code")?.textContent).toBe(location.host);
  act(() => root.unmount());
  host.remove();
});
