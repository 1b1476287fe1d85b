// Accounts and sessions: registration, login, refresh-token rotation and
// device registration.
#include <string>

#include "api/json.h"
#include "api/server.h"
#include "api/session.h"
#include "auth/auth.h"
#include "auth/hash_gate.h"
#include "api/pairing.h"
#include "api/rate_limit.h"
#include "store/store.h"

namespace pelnik::api {

namespace {

// A refresh token stays usable this long after its first use, so a device
// that lost the reply can repeat the refresh.
constexpr int64_t kRefreshGraceSeconds = 7 * 24 * 3600;

Time ClockNow(const Server& s) { return s.clock ? s.clock() : Now(); }

}  // namespace

namespace {

// A new token pair for the user; on failure the error reply is written.
bool newPair(Server& s, Response& w, int64_t userID, std::string* access, std::string* refresh,
             Time* expiry) {
  if (s.jwt == nullptr) {
    writeErr(w, 500, "token_error", "no token manager");
    return false;
  }
  if (Err e = s.jwt->IssueAccess(userID, access)) {
    writeErr(w, 500, "token_error", e.message());
    return false;
  }
  if (Err e = auth::NewRefreshToken([&s] { return ClockNow(s); }, refresh, expiry)) {
    writeErr(w, 500, "token_error", e.message());
    return false;
  }
  return true;
}

void writeSession(Response& w, const std::string& access, const std::string& refresh,
                  int64_t userID) {
  ojson body = ojson::object();
  body["access_token"] = access;
  body["refresh_token"] = refresh;
  body["user_id"] = userID;
  writeJSON(w, 200, body);
}

}  // namespace

bool issueSession(Server& s, Response& w, int64_t userID) {
  std::string access, refresh;
  Time expiry;
  if (!newPair(s, w, userID, &access, &refresh, &expiry)) return false;
  if (Err e = s.st->CreateRefreshToken(Ctx::Background(), auth::TokenDigest(refresh), userID,
                                       expiry)) {
    writeErr(w, 500, "db_error", e.message());
    return false;
  }
  writeSession(w, access, refresh, userID);
  return true;
}

void Server::handleRegister(Request& r, Response& w) {
  if (!openRegistration) {
    writeErr(w, 403, "registration_disabled",
             "此服务器未开放注册。请联系服务器管理员，或在部署端 .env 配置管理员账号。");
    return;
  }
  std::string email, password;
  if (!decodeBody(w, r, [&](Fields& f) {
        email = f.Str("email");
        password = f.Str("password");
      }))
    return;
  if (email.find('@') == std::string::npos || password.size() < 8 || !StorableText(email)) {
    writeErr(w, 400, "bad_request", "email 不合法或密码少于 8 位");
    return;
  }
  // Hashed before the store is asked, also for an address that is taken.
  std::string hash;
  if (!hashed(w, auth::GatedHash(r.ctx, password, &hash))) return;
  if (hash.empty()) {
    // The random source or the 64 MiB allocation failed (or the client left
    // while waiting): never store an account without a usable hash.
    writeErr(w, 500, "internal", "密码哈希失败");
    return;
  }
  int64_t id = 0;
  if (Err e = st->CreateUser(r.ctx, email, hash, &id)) {
    if (e.Is(store::ErrEmailExists)) {
      writeErr(w, 409, "email_exists", "该邮箱已注册");
    } else {
      writeErr(w, 500, "db_error", e.message());
    }
    return;
  }
  ojson body = ojson::object();
  body["user_id"] = id;
  writeJSON(w, 201, body);
}

// The hashing queue's answer: Busy is 503 with Retry-After; a cancelled
// wait (the client left) gets a reply nobody reads.
bool Server::hashed(Response& w, auth::HashStatus s) {
  if (s == auth::HashStatus::Done) return true;
  if (s == auth::HashStatus::Busy) w.Set("Retry-After", "2");
  writeErr(w, 503, "busy", "服务器繁忙，请稍后再试");
  return false;
}

std::string Server::clientAddress(const Request& r) const {
  return pairing != nullptr ? pairing->ClientIP(r) : r.remoteAddr;
}

// An address out of login attempts is told so before its body is read:
// a flood of large logins costs it nothing but the header.
bool Server::admitLogin(Request& r, Response& w) {
  int retry = 0;
  if (loginFailures == nullptr || loginFailures->Check(clientAddress(r), clock(), &retry)) return true;
  applyCORS(r, w);
  w.Set("Retry-After", std::to_string(retry));
  writeErr(w, 429, "too_many", "登录失败次数过多，请稍后再试");
  return false;
}

void Server::handleLogin(Request& r, Response& w) {
  std::string email, password;
  if (!decodeBody(w, r, [&](Fields& f) {
        email = f.Str("email");
        password = f.Str("password");
      }))
    return;
  // Failed logins are limited per client address, never per account: a
  // per-account lock would let anyone lock a known account out.
  const std::string addr = clientAddress(r);
  int retry = 0;
  if (loginFailures != nullptr && !loginFailures->Check(addr, clock(), &retry)) {
    w.Set("Retry-After", std::to_string(retry));
    writeErr(w, 429, "too_many", "登录失败次数过多，请稍后再试");
    return;
  }
  auto failed = [&] {
    if (loginFailures != nullptr) loginFailures->Take(addr, clock());
    writeErr(w, 401, "bad_credentials", "邮箱或密码错误");
  };
  store::User u;
  // An address no store can hold has no account on either.
  Err e = StorableText(email) ? st->GetUserByEmail(r.ctx, email, &u) : Err(store::ErrNoRows);
  if (e) {
    if (e.Is(store::ErrNoRows)) {
      // Same work as a wrong password, so the reply time does not tell
      // which addresses have accounts.
      if (!hashed(w, auth::GatedDummy(r.ctx, password))) return;
      failed();
    } else {
      writeErr(w, 500, "db_error", e.message());
    }
    return;
  }
  bool match = false;
  if (!hashed(w, auth::GatedVerify(r.ctx, password, u.PasswordHash, &match))) return;
  if (!match) {
    failed();
    return;
  }
  issueSession(*this, w, u.ID);
}

void Server::handleRefresh(Request& r, Response& w) {
  std::string token;
  if (!decodeBody(w, r, [&](Fields& f) { token = f.Str("refresh_token"); })) return;
  const std::string digest = auth::TokenDigest(token);
  // The new pair is made first and stored in the same step that retires
  // the presented token (at most kRefreshGraceSeconds left). A retired token
  // still works for a device that lost the reply, until the token issued
  // from it is used; presented after that, it was stolen or replayed, and
  // its whole family is revoked. Each retired token has one live successor:
  // a new one replaces any issued from it before, so a thief and the owner
  // cannot rotate two branches side by side, and the replaced token,
  // presented again, revokes its family.
  int64_t uid = 0;
  Err lookup = st->GetRefreshTokenUser(r.ctx, digest, &uid);
  if (lookup) {
    if (lookup.Is(store::ErrNoRows)) {
      // Not live: the store still revokes the family of a replaced token.
      store::RefreshOutcome o = store::RefreshOutcome::kInvalid;
      int64_t none = 0;
      if (Err e = st->RotateRefreshToken(r.ctx, digest, ClockNow(*this), std::string(), ClockNow(*this),
                                         &none, &o)) {
        writeErr(w, 500, "db_error", e.message());
        return;
      }
      writeErr(w, 401, "refresh_invalid", "refresh token 无效或已过期");
    } else {
      writeErr(w, 500, "db_error", lookup.message());
    }
    return;
  }
  std::string access, refresh;
  Time expiry;
  if (!newPair(*this, w, uid, &access, &refresh, &expiry)) return;
  store::RefreshOutcome outcome = store::RefreshOutcome::kInvalid;
  int64_t owner = 0;
  if (Err e = st->RotateRefreshToken(r.ctx, digest, ClockNow(*this).Add(kRefreshGraceSeconds),
                                     auth::TokenDigest(refresh), expiry, &owner, &outcome)) {
    writeErr(w, 500, "db_error", e.message());
    return;
  }
  if (outcome != store::RefreshOutcome::kRotated || owner != uid) {
    writeErr(w, 401, "refresh_invalid", "refresh token 无效或已过期");
    return;
  }
  writeSession(w, access, refresh, uid);
}

void Server::handleDeviceRegister(Request& r, Response& w) {
  std::string raw;
  if (!auth::RandomBytes(16, &raw)) {
    writeErr(w, 500, "internal", "生成设备 id 失败");
    return;
  }
  std::string id = auth::HexLower(raw);
  if (Err e = st->CreateDevice(r.ctx, id, r.userID)) {
    writeErr(w, 500, "db_error", e.message());
    return;
  }
  ojson body = ojson::object();
  body["device_id"] = id;
  writeJSON(w, 201, body);
}

}  // namespace pelnik::api
