// The administration page at GET /admin: static HTML with its own styles and
// script, no outside resources. Every value from the server goes into the
// page as text (textContent), never as mark-up: addresses are chosen by
// whoever registers, and the page holds the administrator's token.
#include <string>

#include "api/admin.h"
#include "auth/auth.h"
#include "auth/base64.h"

namespace pelnik::api {

namespace {

// Builds the administration page and the policy header that lets its one script run. The HTML is
// kept in three pieces, head, script and tail, which AdminPageHTML joins and of which AdminPageCSP
// hashes only the script, so both must use the same kScript. In the browser, the script sends the
// pasted token with a GET for the account list, draws one row per account, and reuses the token
// from that load when a row's delete button is pressed.
constexpr const char* kHead = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Larko Note · 管理</title>
<style>
body{margin:0;padding:32px 16px;background:#eef2ec;font-family:system-ui,-apple-system,"Segoe UI",sans-serif;color:#222}
.card{max-width:720px;margin:0 auto;background:#fff;border-radius:12px;padding:24px 28px;box-shadow:0 2px 12px rgba(0,0,0,.08)}
h1{margin:0 0 8px;font-size:22px;color:#4c8a2e}
.hint{margin:0 0 16px;color:#666;font-size:14px}
.row{display:flex;gap:8px}
#token{flex:1;padding:8px 10px;border:1px solid #ccd5c8;border-radius:6px;font-size:14px}
button{cursor:pointer;border:0;border-radius:6px;padding:8px 14px;font-size:14px;color:#fff;background:#4c8a2e}
button.del{background:#c0392b;padding:4px 10px;font-size:12px}
#err{min-height:20px;margin:10px 0;color:#c0392b;font-size:14px}
table{width:100%;border-collapse:collapse;font-size:14px}
th,td{text-align:left;padding:8px 6px;border-bottom:1px solid #e3e8e0;word-break:break-all}
th{color:#4c8a2e}
</style>
</head>
<body>
<div class="card">
<h1>Larko Note · 账号管理</h1>
<p class="hint">粘贴管理员的 access token（先用管理员账号通过 POST /api/v1/auth/login 登录获取）。</p>
<div class="row"><input id="token" type="text" placeholder="Bearer access token" autocomplete="off" spellcheck="false"><button id="load" type="button">加载账号列表</button></div>
<div id="err"></div>
<table id="users" hidden>
<thead><tr><th>ID</th><th>邮箱</th><th>笔记库</th><th>占用</th><th></th></tr></thead>
<tbody></tbody>
</table>
</div>
<script>)HTML";

// The script alone, so its hash can pin it in the Content-Security-Policy.
constexpr const char* kScript = R"JS(
"use strict";
(function () {
  var tokenField = document.getElementById("token");
  var errLine = document.getElementById("err");
  var table = document.getElementById("users");
  var tbody = table.querySelector("tbody");

  function fmtSize(b) {
    if (b > 1048576) return (b / 1048576).toFixed(1) + " MB";
    if (b > 1024) return (b / 1024).toFixed(1) + " KB";
    return b + " B";
  }

  function cell(tr, text) {
    var td = document.createElement("td");
    td.textContent = String(text);
    tr.appendChild(td);
    return td;
  }

  function authHeader(token) {
    return { "Authorization": "Bearer " + token };
  }

  async function removeUser(u, tr, token) {
    if (!confirm("删除 " + u.email + " 及其全部笔记数据？不可恢复！")) return;
    try {
      var res = await fetch("/api/v1/admin/users/" + encodeURIComponent(String(u.id)), {
        method: "DELETE",
        headers: authHeader(token)
      });
      if (res.ok) {
        tr.remove();
        return;
      }
      var data = null;
      try { data = await res.json(); } catch (e) { data = null; }
      alert((data && data.message) || "删除失败");
    } catch (e) {
      alert("删除失败");
    }
  }

  async function load() {
    errLine.textContent = "";
    var token = tokenField.value.trim();
    try {
      var res = await fetch("/api/v1/admin/users", { headers: authHeader(token) });
      var text = await res.text();
      var data = null, parseErr = null;
      try { data = JSON.parse(text); } catch (e) { parseErr = e; }
      if (!res.ok) {
        errLine.textContent = (data && typeof data.message === "string" && data.message) || ("HTTP " + res.status);
        return;
      }
      if (parseErr) throw parseErr;
      table.hidden = false;
      tbody.textContent = "";
      (data.users || []).forEach(function (u) {
        var tr = document.createElement("tr");
        cell(tr, u.id);
        cell(tr, u.email);
        cell(tr, u.vaults);
        cell(tr, fmtSize(u.bytes_used));
        var td = document.createElement("td");
        var btn = document.createElement("button");
        btn.type = "button";
        btn.className = "del";
        btn.textContent = "删除";
        btn.addEventListener("click", function () { removeUser(u, tr, token); });
        td.appendChild(btn);
        tr.appendChild(td);
        tbody.appendChild(tr);
      });
    } catch (e) {
      errLine.textContent = String((e && e.message) || e);
    }
  }

  document.getElementById("load").addEventListener("click", load);
  // Marks a page whose script was allowed to run.
  document.documentElement.setAttribute("data-ready", "1");
})();
)JS";

// Closes the script element straight after kScript, just as kHead ends right at the opening tag.
// The browser hashes everything between the two tags, blank lines included, so a single character
// added at either join would change the hash and the script would be blocked.
constexpr const char* kTail = "</script>\n</body>\n</html>\n";

// Turns pairs of hex digits back into raw bytes: "4f" gives 4 << 4 | 15, which is 79. Input must
// be lowercase hex, since nothing here checks the digits.
std::string HexToBytes(const std::string& hex) {
  // In ASCII the digits sort before the letters, so one comparison separates them; 'c' becomes 2 +
  // 10 = 12.
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  // Comparing i + 1 with the size keeps hex[i + 1] in range, skips an odd last digit, and does not
  // wrap around on an empty string as size() - 1 would.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return out;
}

}  // namespace

const std::string& AdminPageHTML() {
  // Joined on the first call and kept for the life of the process, so the returned reference stays
  // valid. Initialisation of a local static is thread-safe, so concurrent first requests are fine.
  static const std::string page = std::string(kHead) + kScript + kTail;
  return page;
}

// Derives the script hash from kScript at run time, so an edit to the script needs no hash updated
// by hand.
const std::string& AdminPageCSP() {
  static const std::string csp = [] {
    // The policy wants Base64 of the 32 digest bytes, not of their 64 hex digits, hence the
    // conversion first.
    std::string digest = HexToBytes(auth::Sha256Hex(kScript));
    // The literal after the digest starts with the "=" that pads 43 Base64 characters to 44, so
    // Base64Encode must not add padding itself. With default-src at 'none', whatever the page uses
    // has to be allowed by name: 'unsafe-inline' for its style block and connect-src 'self' for
    // the script's calls to the API.
    return "default-src 'none'; script-src 'sha256-" + auth::Base64Encode(digest, auth::B64::Std) +
           "='; style-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
  }();
  return csp;
}

}  // namespace pelnik::api
