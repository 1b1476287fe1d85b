// GET /: a fixed page telling a person who opens the server's address that
// the sync service runs, its version and its main endpoints. Inline styles,
// no script, nothing computed per request.
#include "api/server.h"
#include "api/version.h"

namespace pelnik::api {

namespace {


// Fixed text in a raw literal, sent as it stands: quotes and backslashes need no escapes, but the
// page must not contain the closing mark, a parenthesis followed by html and a quote. The version
// line and the endpoint table are part of that text, so a change of kServerVersion or of a route
// does not reach them and they have to be edited by hand. The line break after the opening
// delimiter must stay, because handleStatusPage drops the first character without looking at it.
constexpr std::string_view kStatusPage = R"html(
<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Larko Note · 同步服务</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#eef6ef;color:#1f2a24;font:15px/1.6 system-ui,-apple-system,"PingFang SC","Microsoft YaHei",sans-serif}
.card{background:#fff;border:1px solid #d7e7da;border-radius:16px;box-shadow:0 10px 30px rgba(31,74,45,.08);padding:28px 32px;max-width:560px;width:calc(100% - 48px)}
h1{margin:0 0 6px;font-size:24px}
.status{display:flex;align-items:center;gap:10px;font-weight:600;color:#2f7a4a}
.dot{width:10px;height:10px;border-radius:50%;background:#34b864;animation:pulse 1.6s ease-in-out infinite}
@keyframes pulse{0%,100%{box-shadow:0 0 0 0 rgba(52,184,100,.55)}50%{box-shadow:0 0 0 7px rgba(52,184,100,0)}}
.ver{margin:4px 0 18px;color:#6b7570;font-size:13px}
table{width:100%;border-collapse:collapse;font-size:14px}
td{padding:7px 0;border-top:1px solid #edf1ee;vertical-align:top}
td:first-child{width:46%;padding-right:12px}
code{font:13px ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;color:#24583a}
a{color:#2f7a4a;font-weight:600;text-decoration:none}
a:hover{text-decoration:underline}
td:last-child{color:#4a544f}
@media (prefers-reduced-motion:reduce){.dot{animation:none}}
@media (max-width:480px){.card{padding:22px 20px}td:first-child{width:auto}}
footer{margin-top:18px;color:#8a938e;font-size:12px}
</style>
</head>
<body>
<main class="card">
<h1>Larko Note</h1>
<div class="status"><span class="dot"></span>同步服务运行中</div>
<p class="ver">版本 v0.11.21 · 自托管实例</p>
<table>
<tr><td><code>GET /healthz</code></td><td>健康检查</td></tr>
<tr><td><a href="/app/">打开 Web 版笔记应用 →</a></td><td>在浏览器里直接使用，无需安装</td></tr>
<tr><td><code>POST /api/v1/auth/*</code></td><td>登录与刷新令牌（默认不开放注册）</td></tr>
<tr><td><code>/api/v1/vaults</code></td><td>笔记库管理</td></tr>
<tr><td><code>/api/v1/sync/*</code></td><td>上传与拉取变更</td></tr>
<tr><td><code>/api/v1/blobs/{hash}</code></td><td>按内容寻址的附件存储</td></tr>
<tr><td><code>GET /ws</code></td><td>通过 WebSocket 实时推送变更通知</td></tr>
</table>
<footer>这是一个自托管的笔记服务，账号由部署本服务的人配置；本页面仅展示运行状态。</footer>
</main>
</body>
</html>
)html";

}  // namespace

// The request is not looked at, so each call gives the same reply. The page is copied into the
// body, and the constant stays unchanged for the next call.
void Server::handleStatusPage(Request&, Response& w) {
  w.status = 200;
  // The charset agrees with the page's own meta tag; the page holds Chinese text, which a wrong
  // guess would garble.
  w.Set("Content-Type", "text/html; charset=utf-8");
  // Lets a program read the version from the headers without searching the HTML.
  w.Set("X-Larko-Version", kServerVersion);
  // The literal opens with a line break after its delimiter; the page
  // itself starts at "<!doctype".
  w.body.assign(kStatusPage.substr(1));
}

}  // namespace pelnik::api
