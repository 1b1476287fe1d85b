// Devices of one account in Chromium against the real server: each device is
// its own browser context (own storage, own network switch), driven through
// the app's screens as a person would.
import type { Page } from "playwright-core";
import { launchBrowser, pageProblems, type RunningBrowser } from "../../tests/support/browser";
import { until } from "./wait";

export interface Device {
  readonly browser: RunningBrowser;
  readonly page: Page;
  readonly problems: string[];
}

type Viewport = { width: number; height: number };
const PHONE_UA =
  "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Mobile Safari/537.36";

/** A device with the app loaded; `phone` gives a 390 × 844 touch phone. */
export async function openDevice(base: string, opts: { phone?: boolean; viewport?: Viewport } = {}): Promise<Device> {
  const browser = await launchBrowser(
    opts.phone
      ? { viewport: { width: 390, height: 844 }, userAgent: PHONE_UA, hasTouch: true, isMobile: true }
      : { viewport: opts.viewport ?? { width: 1280, height: 860 } },
  );
  const page = await browser.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${base}/app/`);
  return { browser, page, problems };
}

/** Fills and sends the login form that is on screen, and waits for the stored account. */
export async function signIn(p: Page, base: string, email: string, password: string): Promise<void> {
  await p.getByLabel("服务器地址").fill(base);
  await p.getByLabel("账号").fill(email);
  await p.getByLabel("密码").fill(password);
  await p.locator("form.login-card button[type=submit]").click();
  await p.locator("form.login-card").waitFor({ state: "detached", timeout: 60_000 });
  await until("the stored account", () => p.evaluate(() => !!JSON.parse(localStorage.getItem("pelnik.desktop.state.v1") ?? "{}").account));
}

const syncItem = (p: Page) => p.locator(".st-sync");
const busy = async (p: Page) => ((await syncItem(p).getAttribute("class")) ?? "").includes("busy");

/** The desktop status item reads "已同步" and no run is going. */
export const synced = async (p: Page) => (await syncItem(p).innerText()).includes("已同步") && !(await busy(p));

/** Starts a sync from the status item and waits until it finished cleanly. */
export async function syncNow(p: Page, ms = 120_000): Promise<void> {
  await until("no sync running", async () => !(await busy(p)), ms);
  await syncItem(p).click();
  await until("a finished sync", () => synced(p), ms, () => syncItem(p).innerText());
}

/** The text shown by the main editor, line by line. */
export const editorText = async (p: Page) => (await p.locator(".cm-content .cm-line").allInnerTexts()).join("\n");

/** Clicks at the end of the first line holding `line` and types `text` there. */
export async function typeAtEndOf(p: Page, line: string, text: string): Promise<void> {
  await p.locator(".cm-line", { hasText: line }).first().click();
  await p.keyboard.press("End");
  await p.keyboard.insertText(text);
}

/** Every file of the active vault's private storage, by path, with its text (internal folders left out). */
export function vaultFiles(p: Page): Promise<Record<string, string>> {
  return p.evaluate(async () => {
    const state = JSON.parse(localStorage.getItem("pelnik.desktop.state.v1") ?? "{}");
    const id = Number(localStorage.getItem("pelnik.activeVault") ?? "-1");
    const key = String(state.vaults?.[String(id)]?.localPath ?? "").replace(/^opfs:\/\//, "");
    const dir = "vault-" + (/^-?[0-9]+(~[0-9]+)?$/.test(key) ? key : String(id));
    let top: FileSystemDirectoryHandle;
    try {
      top = await (await navigator.storage.getDirectory()).getDirectoryHandle(dir);
    } catch {
      return {};
    }
    // A file the app is writing cannot be read for a moment: walk again.
    for (let attempt = 0; ; attempt++) {
      const out: Record<string, string> = {};
      let busy = false;
      const walk = async (d: FileSystemDirectoryHandle, at: string) => {
        for await (const [n, h] of (d as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) {
          if (n.startsWith(".")) continue;
          if (h.kind === "directory") await walk(h as FileSystemDirectoryHandle, at + n + "/");
          else {
            try {
              out[at + n] = await (await (h as FileSystemFileHandle).getFile()).text();
            } catch (e) {
              if (attempt >= 50) throw e;
              busy = true;
            }
          }
        }
      };
      try {
        await walk(top, "");
      } catch (e) {
        // An entry removed during the walk.
        if (attempt >= 50) throw e;
        busy = true;
      }
      if (!busy) return out;
      await new Promise((r) => setTimeout(r, 100));
    }
  });
}

/** Script errors of a page, the failed loads of an offline device left out. */
export const realProblems = (d: Device) => d.problems.filter((p) => !p.includes("Failed to load resource") && !p.includes("net::ERR_INTERNET_DISCONNECTED"));
