// Files that are not notes, opened from the tree: a table view over notes
// sorted, filtered by view and grouped; an HTML tool whose scripts the user
// allows and whose stored value survives a reload; a hostile page that tries
// to read another note and the app's storage; a 300-page PDF scrolled and
// zoomed within a bound of canvas memory; and a picture zoomed.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { pageProblems } from "../tests/support/browser";
import { serverAndBrowser } from "./support/lifecycle";

const app = serverAndBrowser();

const row = (page: Page, path: string) => page.locator(`.ft-row[data-path="${path}"]`);

/** A PDF of `pages` pages, each saying its number, built by hand. */
function makePdf(pages: number): Buffer {
  const objs: string[] = [];
  objs[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  const kids: string[] = [];
  objs[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  for (let i = 0; i < pages; i++) {
    const pageObj = 4 + i * 2;
    const content = `BT /F1 36 Tf 72 700 Td (Page ${i + 1}) Tj ET 0 0 1 rg 72 100 400 400 re f`;
    objs[pageObj] = `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${pageObj + 1} 0 R >>`;
    objs[pageObj + 1] = `<< /Length ${content.length} >>\nstream\n${content}\nendstream`;
    kids.push(`${pageObj} 0 R`);
  }
  objs[2] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${pages} >>`;
  let out = "%PDF-1.4\n";
  const offsets: number[] = [];
  for (let n = 1; n < objs.length; n++) {
    offsets[n] = out.length;
    out += `${n} 0 obj\n${objs[n]}\nendobj\n`;
  }
  const xref = out.length;
  out += `xref\n0 ${objs.length}\n0000000000 65535 f \n`;
  for (let n = 1; n < objs.length; n++) out += `${String(offsets[n]).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

/** Writes files straight into the private-storage vault's folder. */
async function putFiles(page: Page, files: Record<string, string | Buffer>) {
  const list = Object.entries(files).map(([path, v]) => ({
    path,
    b64: (typeof v === "string" ? Buffer.from(v, "utf8") : v).toString("base64"),
  }));
  await page.evaluate(async (list) => {
    const root = await navigator.storage.getDirectory();
    const names: string[] = [];
    for await (const [name] of (root as unknown as { entries(): AsyncIterable<[string, unknown]> }).entries()) names.push(name);
    const vaultDir = names.find((n) => n.startsWith("vault-")) ?? "vault--1";
    const dir0 = await root.getDirectoryHandle(vaultDir, { create: true });
    for (const f of list) {
      const parts = f.path.split("/");
      let dir = dir0;
      for (const p of parts.slice(0, -1)) dir = await dir.getDirectoryHandle(p, { create: true });
      const fh = await dir.getFileHandle(parts[parts.length - 1], { create: true });
      const w = await fh.createWritable();
      await w.write(Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0)));
      await w.close();
    }
  }, list);
}

test("tables over notes, HTML tools, a hostile page, a long PDF and a picture", async () => {
  const page = await app.browser.context.newPage();
  const problems = pageProblems(page);
  const missing: string[] = [];
  page.on("response", (r) => {
    if (r.status() === 404) missing.push(r.url());
  });
  await page.goto(`${app.server.url}/app/`);
  await page.getByRole("button", { name: "跳过，先随便看看" }).click();
  await page.getByRole("button", { name: "新建笔记", exact: true }).click();
  await row(page, "untitled.md").waitFor();

  const png = await page.evaluate(async () => {
    const c = document.createElement("canvas");
    c.width = 3000;
    c.height = 200;
    const g = c.getContext("2d")!;
    g.fillStyle = "#c33";
    g.fillRect(0, 0, 3000, 200);
    const blob = await new Promise<Blob>((r) => c.toBlob((b) => r(b!), "image/png"));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  });

  await putFiles(page, {
    "projects/alpha.md": "---\nstatus: open\nprice: 30\n---\n# Alpha #work",
    "projects/beta.md": "---\nstatus: done\nprice: 5\n---\n# Beta #work",
    "projects/gamma.md": "---\nprice: 12\n---\n# Gamma",
    "secret.md": "TOP-SECRET-NOTE",
    "Tasks.base":
      "filters: file.inFolder('projects')\nproperties:\n  price: {displayName: 价格}\nformulas:\n  x: price * 2\nviews:\n  - name: 全部项目\n    order: [file.name, status, price]\n    groupBy: status\n  - name: 未完成\n    filters: [\"status != 'done'\", \"price > 1 && price < 99\"]\n    order: [file.name, price]\n    sort: [{property: price, direction: DESC}]\n",
    "tools/counter.html":
      '<html><head><link rel="stylesheet" href="counter.css"></head><body><p id="out">none</p><button id="inc" onclick="inc()">+1</button><script src="counter.js"></script></body></html>',
    "tools/counter.js":
      "function show(){document.getElementById('out').textContent='count='+(localStorage.getItem('count')||'0');}\nfunction inc(){localStorage.setItem('count',String(Number(localStorage.getItem('count')||'0')+1));show();}\nshow();",
    "tools/counter.css": "#out{color:rgb(0, 128, 0)}",
    "tools/evil.html":
      '<html><head><script src="../secret.md"></script><link rel="stylesheet" href="../secret.md"></head><body><pre id="r">running</pre><img src="../secret.md"><script>\n' +
      "(async function(){var r=[];\n" +
      "try{r.push('parentLS:'+parent.localStorage.length);}catch(e){r.push('parentLS:blocked');}\n" +
      "try{r.push('parentDoc:'+parent.document.title);}catch(e){r.push('parentDoc:blocked');}\n" +
      "try{r.push('ownLS:'+localStorage.length);}catch(e){r.push('ownLS:err');}\n" +
      "try{await navigator.storage.getDirectory();r.push('opfs:open');}catch(e){r.push('opfs:blocked');}\n" +
      "try{indexedDB.open('x');r.push('idb:open');}catch(e){r.push('idb:blocked');}\n" +
      "try{var t=await (await fetch('../secret.md')).text();r.push('fetch:'+(t.indexOf('TOP-'+'SECRET')>=0?'leaked':'none'));}catch(e){r.push('fetch:blocked');}\n" +
      "r.push('html:'+(document.documentElement.outerHTML.indexOf('TOP-'+'SECRET')>=0?'leaked':'clean'));\n" +
      "document.getElementById('r').textContent=r.join(' ');})();\n</script></body></html>",
    "docs/long.pdf": makePdf(300),
    "docs/bad.pdf": "%PDF-1.4 this is not really a PDF",
    "pics/wide.png": Buffer.from(png, "base64"),
  });
  await page.reload();
  await row(page, "untitled.md").waitFor();

  // The table: grouped by status, the empty group first; sorting by a column flips on a second click.
  await row(page, "Tasks.base").click();
  const base = page.locator(".base-view");
  await base.locator(".base-title", { hasText: "Tasks" }).waitFor();
  // The notes' texts arrive after the table opens: the rows first, then their groups.
  await base.locator(".base-count", { hasText: "3 个结果" }).waitFor();
  await expect.poll(() => base.locator(".base-group td").allInnerTexts(), { timeout: 60_000 }).toEqual(["（空）", "done", "open"]);
  expect(await base.locator("th").allInnerTexts()).toEqual(["名称", "status", "价格"]);
  expect(await base.locator(".base-unsupported code").allInnerTexts()).toEqual(["formulas"]);
  await base.locator("th", { hasText: "价格" }).click();
  await base.locator("th", { hasText: "价格 ↑" }).waitFor();
  await base.locator("th", { hasText: "价格" }).click();
  await base.locator("th", { hasText: "价格 ↓" }).waitFor();
  // The second view filters out done notes and says what it could not read.
  await base.getByRole("tab", { name: "未完成" }).click();
  expect(await base.locator("tbody .base-link").allInnerTexts()).toEqual(["alpha", "gamma"]);
  expect(await base.locator(".base-skipped code").allInnerTexts()).toEqual(["price > 1 && price < 99"]);
  // A row opens its note in the editor.
  await base.locator(".base-link", { hasText: "gamma" }).click();
  await page.locator(".cm-content", { hasText: "Gamma" }).waitFor();
  expect(await page.locator(".base-view").count()).toBe(0);

  // The HTML tool: scripts wait for the user's permission, then the stored value survives a reload.
  await row(page, "tools/counter.html").click();
  await page.locator(".html-hint", { hasText: "这个页面带脚本，当前没有运行" }).waitFor();
  let frame = page.frameLocator(".html-frame");
  expect(await frame.locator("#out").evaluate((e) => getComputedStyle(e).color)).toBe("rgb(0, 128, 0)");
  await page.locator(".html-hint").getByRole("button", { name: "运行脚本" }).click();
  frame = page.frameLocator('.html-frame[sandbox*="allow-scripts"]');
  await frame.locator("#out", { hasText: "count=0" }).waitFor();
  await frame.locator("#inc").click();
  await frame.locator("#inc").click();
  await frame.locator("#out", { hasText: "count=2" }).waitFor();
  await row(page, "tools/counter.html.data.json").waitFor({ timeout: 90_000 });
  await page.reload();
  await row(page, "tools/counter.html").click();
  await page.frameLocator('.html-frame[sandbox*="allow-scripts"]').locator("#out", { hasText: "count=2" }).waitFor();

  // A hostile page, allowed to run, reaches neither the app nor other notes.
  await page.evaluate(() => localStorage.setItem("probe-key", "app-secret"));
  await row(page, "tools/evil.html").click();
  await page.locator(".html-hint").getByRole("button", { name: "运行脚本" }).click();
  const evil = page.frameLocator('.html-frame[sandbox*="allow-scripts"]').locator("#r");
  await evil.filter({ hasText: "html:" }).waitFor();
  const report = await evil.innerText();
  expect(report).toContain("parentLS:blocked");
  expect(report).toContain("parentDoc:blocked");
  expect(report).toContain("ownLS:0");
  expect(report).toContain("opfs:blocked");
  expect(report).toContain("html:clean");
  expect(report).not.toContain("leaked");
  expect(await page.locator(".html-note").innerText()).toBe("有 3 个引用的资源没找到（图片或样式表）");

  // The long PDF: placeholders for every page, only pages near view drawn; zoom steps and page moves.
  await row(page, "docs/long.pdf").click();
  const pdf = page.locator(".pdf-view");
  await pdf.locator(".pdf-page", { hasText: "1 / 300" }).waitFor({ timeout: 90_000 });
  expect(await pdf.locator(".pdf-page-holder").count()).toBe(300);
  // The tree marks the open PDF.
  expect(await row(page, "docs/long.pdf").getAttribute("aria-selected")).toBe("true");
  await pdf.locator("canvas").first().waitFor();
  expect(await pdf.locator("canvas").count()).toBeLessThan(10);
  expect(await pdf.locator(".pdf-zoom").innerText()).toBe("适应宽度");
  await pdf.getByRole("button", { name: "放大" }).click();
  expect(await pdf.locator(".pdf-zoom").innerText()).toMatch(/^\d+%$/);
  await pdf.getByRole("button", { name: "缩小" }).click();
  await pdf.getByRole("button", { name: "缩小" }).click();
  await pdf.getByRole("button", { name: "下一页" }).click();
  await pdf.locator(".pdf-page", { hasText: "2 / 300" }).waitFor();

  const cdp = await app.browser.context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const heap = async () => {
    const { metrics } = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
    return metrics.find((m) => m.name === "JSHeapUsedSize")!.value;
  };
  const canvasBytes = () =>
    page.evaluate(() => Array.from(document.querySelectorAll(".pdf-view canvas")).reduce((n, c) => n + (c as HTMLCanvasElement).width * (c as HTMLCanvasElement).height * 4, 0));
  const heapStart = await heap();
  let peakCanvas = 0;
  let peakHeap = heapStart;
  let peakCount = 0;
  const pane = pdf.locator(".pdf-pane");
  for (let i = 0; i < 40; i++) {
    await pane.evaluate((el) => el.scrollBy(0, el.clientHeight * 2.5));
    await page.waitForTimeout(60);
    peakCanvas = Math.max(peakCanvas, await canvasBytes());
    peakCount = Math.max(peakCount, await pdf.locator("canvas").count());
    peakHeap = Math.max(peakHeap, await heap());
  }
  await pane.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await pdf.locator(".pdf-page", { hasText: "300 / 300" }).waitFor();
  const onePage = await page.evaluate(() => {
    const c = document.querySelector(".pdf-view canvas") as HTMLCanvasElement;
    return c.width * c.height * 4;
  });
  console.log(
    `[viewers] 300-page PDF: peak canvases ${peakCount}, peak canvas memory ${(peakCanvas / 1048576).toFixed(1)} MB ` +
      `(one page ${(onePage / 1048576).toFixed(1)} MB, all pages would be ${((onePage * 300) / 1048576).toFixed(0)} MB); ` +
      `JS heap ${(heapStart / 1048576).toFixed(1)} → peak ${(peakHeap / 1048576).toFixed(1)} MB`,
  );
  expect(peakCount).toBeLessThan(40);
  expect(peakCanvas).toBeLessThan(onePage * 40);
  await pdf.getByRole("button", { name: "关闭预览" }).click();
  await pdf.waitFor({ state: "detached" });

  // A broken PDF says so.
  await row(page, "docs/bad.pdf").click();
  await page.locator(".pdf-error", { hasText: "打不开这个 PDF：" }).waitFor();
  await page.getByRole("button", { name: "关闭预览" }).click();

  // The picture: fitted to the pane, 100 % on double-click, back to fitting.
  await row(page, "pics/wide.png").click();
  const img = page.locator(".img-viewer");
  await img.locator(".img-size", { hasText: "3000 × 200" }).waitFor();
  expect(await row(page, "pics/wide.png").getAttribute("aria-selected")).toBe("true");
  expect(await img.locator(".img-zoom").innerText()).toBe("适应窗口");
  const fitted = await img.locator("img").evaluate((e) => e.getBoundingClientRect().width);
  expect(fitted).toBeLessThan(3000);
  await img.locator("img").dblclick();
  expect(await img.locator(".img-zoom").innerText()).toBe("100%");
  expect(await img.locator("img").evaluate((e) => e.getBoundingClientRect().width)).toBe(3000);
  await img.getByRole("button", { name: "放大" }).click();
  expect(await img.locator(".img-zoom").innerText()).toBe("125%");
  await img.locator(".img-zoom").click();
  expect(await img.locator(".img-zoom").innerText()).toBe("适应窗口");
  await img.getByRole("button", { name: "关闭" }).click();

  // The frames' own refusals are the sandbox at work, and a page's event
  // handler attributes refused while the interface reads the page (never run
  // there) are its content policy at work; the only 404s are the hostile
  // page's fetches.
  expect(missing.every((u) => u.endsWith("/secret.md"))).toBe(true);
  expect(
    problems.filter(
      (p) =>
        !p.includes("because the document's frame is sandboxed") &&
        !p.includes("status of 404") &&
        !p.startsWith("console: Executing inline event handler violates the following Content Security Policy directive"),
    ),
  ).toEqual([]);
});
