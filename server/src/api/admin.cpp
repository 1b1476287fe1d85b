// The administrator account and the administration routes.
#include "api/admin.h"

#include <limits>
#include <string>
#include <vector>

#include "api/json.h"
#include "api/server.h"
#include "auth/auth.h"
#include "auth/base64.h"
#include "auth/hash_gate.h"
#include "startup.h"
#include "util/log.h"

namespace pelnik::api {

namespace {
// Guards and serves the account list and delete routes, and makes sure an administrator account
// exists. The administrator is whichever account the store holds under the configured address, so
// both requireAdmin and the delete handler look it up by email and compare ids. requireAdmin
// relies on r.userID being set before it runs. EnsureAdmin needs no Server: it creates the
// account, or brings its hash into line with a configured password.
int kBadIDTag;

// True when the caller is the account of adminEmail. Looked up afresh on
// every request; a failed look-up counts as "not the administrator".
bool isAdminAccount(Server& s, const Request& r) {
  store::User admin;
  if (s.st == nullptr || s.st->GetUserByEmail(r.ctx, s.adminEmail, &admin)) return false;
  // An id of 0 never counts as the administrator, even when both sides hold it.
  return admin.ID == r.userID && r.userID != 0;
}

std::string Rule() {
  std::string line;
  for (int i = 0; i < 46; ++i) line += "\u2500";
  return line;
}
}  // namespace

const Err ErrBadID = MakeSentinel("bad id", &kBadIDTag);

Err ParseID(std::string_view text, int64_t* id) {
  if (text.empty()) return ErrBadID;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return ErrBadID;
    int d = c - '0';
    // Checked before multiplying, since signed overflow is undefined. At the top, v =
    // 922337203685477580 passes with d = 7 and gives exactly kMax, while d = 8 lowers the bound to
    // 922337203685477579 and is refused.
    if (v > (kMax - d) / 10) return ErrBadID;
    v = v * 10 + d;
  }
  // Digits alone cannot make v negative, so this turns away "0" and "000". *id is written only
  // after it, so a failed parse leaves the caller's value alone.
  if (v <= 0) return ErrBadID;
  *id = v;
  return Err();
}

Err parseIDParam(const Request& r, int64_t* id) { return ParseID(r.Param("id"), id); }

Handler Server::requireAdmin(Handler inner) {
  return [this, inner = std::move(inner)](Request& r, Response& w) {
    if (!isAdminAccount(*this, r)) {
      writeErr(w, 403, "forbidden", "仅管理员可操作");
      return;
    }
    inner(r, w);
  };
}

void Server::handleAdminPage(Request&, Response& w) {
  w.status = 200;
  w.Set("Content-Type", "text/html; charset=utf-8");
  // The page holds the administrator's token: no framing, no outside
  // resources, no script but its own.
  w.Set("Content-Security-Policy", AdminPageCSP());
  w.Set("X-Content-Type-Options", "nosniff");
  w.Set("X-Frame-Options", "DENY");
  w.Set("Referrer-Policy", "no-referrer");
  w.Set("Cache-Control", "no-store");
  w.body = AdminPageHTML();
}

void Server::handleAdminUsers(Request& r, Response& w) {
  std::vector<store::User> users;
  if (Err e = st->ListUsers(r.ctx, &users)) {
    writeErr(w, 500, "db_error", e.message());
    return;
  }
  ojson list = ojson::array();
  for (const auto& u : users) {
    int64_t bytes = 0;
    // A failed count shows as 0 and keeps the row, as with the vaults below; only a failing
    // ListUsers ends in a 500.
    if (st->UserBlobBytes(r.ctx, u.ID, &bytes)) bytes = 0;
    std::vector<store::Vault> vaults;
    if (st->ListVaults(r.ctx, u.ID, &vaults)) vaults.clear();
    ojson row = ojson::object();
    row["id"] = u.ID;
    row["email"] = u.Email;
    row["bytes_used"] = bytes;
    row["vaults"] = static_cast<int64_t>(vaults.size());
    list.push_back(std::move(row));
  }
  ojson body = ojson::object();
  body["users"] = std::move(list);
  writeJSON(w, 200, body);
}

void Server::handleAdminDeleteUser(Request& r, Response& w) {
  int64_t id = 0;
  if (parseIDParam(r, &id)) {
    writeErr(w, 400, "bad_request", "无效的用户 id");
    return;
  }
  store::User admin;
  // ErrNoRows goes on to the delete: no account holds the administrator's address, so id cannot be
  // that account.
  if (Err e = st->GetUserByEmail(r.ctx, adminEmail, &admin)) {
    // Without knowing the administrator's id, deleting could remove it.
    if (!e.Is(store::ErrNoRows)) {
      writeErr(w, 500, "db_error", e.message());
      return;
    }
  } else if (admin.ID == id) {
    writeErr(w, 400, "cannot_delete_admin", "不能删除管理员账号");
    return;
  }
  if (Err e = st->DeleteUser(r.ctx, id)) {
    writeErr(w, 500, "db_error", e.message());
    return;
  }
  json body = json::object();
  body["status"] = "deleted";
  writeJSON(w, 200, body);
}

Err EnsureAdmin(const Ctx& ctx, store::Store& st, const std::string& emailIn,
                const std::string& password, const std::string& dataDir) {
  const std::string email = emailIn.empty() ? std::string(kDefaultAdminEmail) : emailIn;
  store::User u;
  Err lookup = st.GetUserByEmail(ctx, email, &u);
  // Only ErrNoRows may lead to creation; any other failure says nothing about whether the account
  // exists.
  if (lookup && !lookup.Is(store::ErrNoRows)) return lookup;

  if (lookup) {  // no account yet
    std::string pw = password;
    if (pw.empty()) {
      std::string raw;
      if (!auth::RandomBytes(9, &raw)) return Err("generate admin password: random source failed");
      pw = auth::Base64Encode(raw, auth::B64::Url);
      std::string path = JoinPath(dataDir, kAdminPasswordFile);
      // Written before CreateUser, so a failed write stops here instead of leaving an account
      // whose generated password nobody knows.
      if (Err e = WriteSecretFile(path, pw)) return e;
      // The password itself stays in the file: logs are often collected. The
      // server reads its settings from environment variables only.
      LogLine(Rule());
      LogLine("首次启动：已创建管理员账号 " + email);
      LogLine("初始密码已写入 " + path + "（仅所有者可读）");
      LogLine("请立即登录使用，或设置环境变量 PELNIK_ADMIN_PASSWORD 固定密码");
      LogLine(Rule());
    }
    std::string hash = auth::GatedHashPassword(ctx, pw);
    if (hash.empty()) return Err("hash admin password failed");
    int64_t id = 0;
    if (Err e = st.CreateUser(ctx, email, hash, &id)) return e;
    LogLine("管理员账号就绪: " + email);
    return Err();
  }

  // Verifying first avoids a new hash and a store write at each start while the configured
  // password still matches. With no password configured, the stored hash stays as it is.
  if (!password.empty() && !auth::GatedVerifyPassword(ctx, password, u.PasswordHash)) {
    std::string hash = auth::GatedHashPassword(ctx, password);
    if (hash.empty()) return Err("hash admin password failed");
    if (Err e = st.UpdatePasswordHash(ctx, u.ID, hash)) return e;
    LogLine("管理员 " + email + " 的密码已按 PELNIK_ADMIN_PASSWORD 更新");
  }
  return Err();
}

}  // namespace pelnik::api
