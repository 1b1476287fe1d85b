// A conflict waiting on a phone, as its owner meets it: a sign on the main
// screen (not only deep in the app menu) that opens the conflicts dialog, and
// a dialog that at 390 px shows the note's whole path readably.
import { expect, test } from "vitest";
import { openDevice, signIn } from "./support/devices";
import { serverAndBrowser } from "./support/lifecycle";
import { seedBuiltinVault } from "./support/seed";
import { until } from "./support/wait";

const EMAIL = "owner@example.com";
const PASSWORD = "phone-conflicts-1";
const app = serverAndBrowser({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });

const NOTE = "家务/周末采购/超市与菜市场的买菜清单.md";
const COPY = "家务/周末采购/超市与菜市场的买菜清单.conflict-2026-12-13T10-00-00.md";

test("phone: a waiting conflict shows on the main screen and its dialog shows the path at 390 px", async () => {
  const phone = await openDevice(app.server.url, { phone: true });
  try {
    const page = phone.page;
    await seedBuiltinVault(page, { [NOTE]: "# 买菜\n\n- 土豆 3 斤\n", [COPY]: "# 买菜\n\n- 土豆 5 斤\n", "说明.md": "# 说明\n" }, "说明.md");
    await page.locator(".m-shell").waitFor();
    // Signed out, a copy is no conflict to settle yet: no sign.
    expect(await page.locator(".m-conflict-sign").count()).toBe(0);
    await page.getByRole("button", { name: "登录后同步" }).tap();
    // A phone's login screen begins with pairing.
    await page.getByRole("tab", { name: "邮箱密码" }).tap();
    await signIn(page, app.server.url, EMAIL, PASSWORD);

    // The sign sits in the top bar, with the drawer closed and no menu open.
    const sign = page.locator(".m-top .m-conflict-sign");
    await sign.waitFor({ timeout: 90_000 });
    expect(await sign.getAttribute("aria-label")).toBe("1 个冲突待处理");
    expect(await page.locator(".m-drawer.open").count()).toBe(0);
    const box = (await sign.boundingBox())!;
    expect(box.x >= 0 && box.x + box.width <= 390).toBe(true);

    await sign.tap();
    const dialog = page.getByRole("dialog", { name: "同步冲突" });
    await dialog.waitFor();
    const name = dialog.locator(".conflict-name").first();
    await until("the path laid out", async () => (await name.innerText()).includes(NOTE));
    const layout = await name.evaluate((el) => {
      const card = el.closest(".dlg-card")!.getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return { width: r.width, card: card.width, cut: el.scrollWidth > el.clientWidth + 1, right: r.right, cardRight: card.right };
    });
    // Not "家…" beside a sliver: the path has most of the card's width, whole.
    expect(layout.cut).toBe(false);
    expect(layout.width).toBeGreaterThan(layout.card * 0.6);
    expect(layout.right).toBeLessThanOrEqual(layout.cardRight + 1);
    // Each button is within the card and the screen.
    for (const b of await dialog.locator(".conflict-actions .btn").all()) {
      const bb = (await b.boundingBox())!;
      expect(bb.x >= 0 && bb.x + bb.width <= 390).toBe(true);
    }
    await dialog.getByRole("button", { name: "稍后处理" }).tap();
    await dialog.waitFor({ state: "detached" });
    // Closing it leaves the conflict waiting, and the sign with it.
    await sign.waitFor();
  } finally {
    await phone.browser.close();
  }
});
