// Runs the administration page's script against a minimal DOM and stubbed
// fetch/confirm/alert. Elements refuse innerHTML, so any value written as
// mark-up fails the run. Usage: node harness.js <script.js>; prints "ALL OK".
"use strict";
const fs = require("fs");
const vm = require("vm");
const assert = require("assert/strict");

class El {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parent = null;
    this.text = "";
    this.hidden = false;
    this.value = "";
    this.className = "";
    this.type = "";
    this.listeners = {};
  }
  appendChild(c) { c.parent = this; this.children.push(c); return c; }
  remove() {
    if (this.parent) this.parent.children = this.parent.children.filter((x) => x !== this);
    this.parent = null;
  }
  set textContent(v) { this.children = []; this.text = String(v); }
  get textContent() {
    return this.children.length ? this.children.map((c) => c.textContent).join("") : this.text;
  }
  set innerHTML(v) { throw new Error("innerHTML written: " + v); }
  get innerHTML() { throw new Error("innerHTML read"); }
  set outerHTML(v) { throw new Error("outerHTML written"); }
  insertAdjacentHTML() { throw new Error("insertAdjacentHTML used"); }
  addEventListener(t, f) { (this.listeners[t] ||= []).push(f); }
  click() { (this.listeners.click || []).forEach((f) => f()); }
  querySelector(sel) {
    if (sel === "tbody" && this.tbody) return this.tbody;
    throw new Error("unexpected selector " + sel);
  }
}

const byId = { token: new El("input"), err: new El("div"), users: new El("table"), load: new El("button") };
byId.users.hidden = true;
byId.users.tbody = byId.users.appendChild(new El("tbody"));
const tbody = byId.users.tbody;

let replies = [];
const calls = [];
const confirms = [];
const alerts = [];
let confirmAnswer = true;

function reply(status, body) {
  return {
    ok: status >= 200 && status < 300,
    status,
    text: async () => body,
    json: async () => JSON.parse(body),
  };
}

const root = new El("html");
root.attrs = {};
root.setAttribute = (k, v) => { root.attrs[k] = String(v); };
const sandbox = {
  document: {
    documentElement: root,
    getElementById: (id) => byId[id] || null,
    createElement: (tag) => new El(tag),
    write: () => { throw new Error("document.write used"); },
  },
  fetch: async (url, opts) => {
    calls.push({ url, method: (opts && opts.method) || "GET", headers: (opts && opts.headers) || {} });
    const r = replies.shift();
    if (r instanceof Error) throw r;
    assert.ok(r, "unexpected fetch " + url);
    return r;
  },
  confirm: (msg) => { confirms.push(msg); return confirmAnswer; },
  alert: (msg) => { alerts.push(String(msg)); },
};
vm.runInNewContext(fs.readFileSync(process.argv[2], "utf8"), sandbox);
assert.equal(root.attrs["data-ready"], "1");

const flush = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };
const rows = () => tbody.children;
const cellTexts = (tr) => tr.children.map((td) => td.textContent);

async function load(...r) {
  replies = r;
  byId.load.click();
  await flush();
}

(async () => {
  byId.token.value = "  tok-123 \n";

  // Errors of the load step go into the error line.
  await load(reply(403, '{"code":"forbidden","message":"仅管理员可操作"}'));
  assert.equal(byId.err.textContent, "仅管理员可操作");
  assert.equal(calls[0].url, "/api/v1/admin/users");
  assert.equal(calls[0].method, "GET");
  assert.equal(calls[0].headers.Authorization, "Bearer tok-123");
  assert.equal(byId.users.hidden, true);

  await load(reply(502, "<html>bad gateway</html>"));
  assert.equal(byId.err.textContent, "HTTP 502");
  await load(reply(401, '{"code":"x"}'));
  assert.equal(byId.err.textContent, "HTTP 401");
  await load(reply(200, "not json"));
  assert.notEqual(byId.err.textContent, "");
  assert.equal(byId.users.hidden, true);
  await load(new TypeError("Failed to fetch"));
  assert.equal(byId.err.textContent, "Failed to fetch");

  const users = {
    users: [
      { id: 1, email: "admin@larko.example", bytes_used: 0, vaults: 0 },
      { id: 2, email: "<img src=x onerror=alert(1)>@x", bytes_used: 1048576, vaults: 2 },
      { id: 3, email: "c@x", bytes_used: 1048577, vaults: 1 },
      { id: 4, email: "d@x", bytes_used: 1024, vaults: 0 },
      { id: 5, email: "e@x", bytes_used: 1025, vaults: 0 },
    ],
  };
  for (let round = 0; round < 2; round++) {  // a second load replaces the rows
    await load(reply(200, JSON.stringify(users)));
    assert.equal(byId.err.textContent, "");
    assert.equal(byId.users.hidden, false);
    assert.equal(rows().length, 5);
  }
  assert.deepEqual(cellTexts(rows()[0]), ["1", "admin@larko.example", "0", "0 B", "删除"]);
  assert.deepEqual(cellTexts(rows()[1]), ["2", "<img src=x onerror=alert(1)>@x", "2", "1024.0 KB", "删除"]);
  assert.equal(rows()[1].children[1].children.length, 0, "the address is text, not elements");
  assert.equal(cellTexts(rows()[2])[3], "1.0 MB");
  assert.equal(cellTexts(rows()[3])[3], "1024 B");
  assert.equal(cellTexts(rows()[4])[3], "1.0 KB");

  const delButton = (tr) => tr.children[4].children[0];
  const row2 = rows()[1];
  calls.length = 0;

  // Declined: nothing is sent.
  confirmAnswer = false;
  delButton(row2).click();
  await flush();
  assert.deepEqual(confirms, ["删除 <img src=x onerror=alert(1)>@x 及其全部笔记数据？不可恢复！"]);
  assert.equal(calls.length, 0);

  // Confirmed and accepted: the row goes.
  confirmAnswer = true;
  replies = [reply(200, '{"status":"deleted"}')];
  delButton(row2).click();
  await flush();
  assert.equal(calls[0].method, "DELETE");
  assert.equal(calls[0].url, "/api/v1/admin/users/2");
  assert.equal(calls[0].headers.Authorization, "Bearer tok-123");
  assert.equal(rows().length, 4);
  assert.ok(!rows().includes(row2));

  // Refused: the message, or "删除失败", in an alert; the row stays.
  replies = [reply(400, '{"code":"cannot_delete_admin","message":"不能删除管理员账号"}')];
  delButton(rows()[0]).click();
  await flush();
  replies = [reply(500, "oops")];
  delButton(rows()[1]).click();
  await flush();
  replies = [new TypeError("Failed to fetch")];
  delButton(rows()[1]).click();
  await flush();
  assert.deepEqual(alerts, ["不能删除管理员账号", "删除失败", "删除失败"]);
  assert.equal(rows().length, 4);

  console.log("ALL OK");
})().catch((e) => {
  console.log("FAIL: " + (e && e.stack ? e.stack : e));
  process.exit(1);
});
