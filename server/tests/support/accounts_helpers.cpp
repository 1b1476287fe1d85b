/*
 * Calls a server's account and device endpoints over HTTP and turns the JSON replies into plain
 * values for tests. Logging in and refreshing share one reply parser, while registration and
 * device creation read their own replies. Nothing here asserts: a failure shows as another status,
 * an empty string or fields left at their defaults, so the caller has to check.
 */
#include "support/accounts_helpers.h"

#include <nlohmann/json.hpp>

#include "support/http_client.h"

namespace pelnik::testing {

namespace {

TestSession ToSession(const HttpReply& r) {
  TestSession s;
  s.status = r.status;
  s.body = r.body;
  if (r.status != 200) return s;
  // With exceptions turned off, malformed JSON gives a discarded value that is no object, so the
  // session keeps its status and body but gets no tokens.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object()) return s;
  if (j.contains("access_token") && j["access_token"].is_string())
    s.accessToken = j["access_token"].get<std::string>();
  if (j.contains("refresh_token") && j["refresh_token"].is_string())
    s.refreshToken = j["refresh_token"].get<std::string>();
  if (j.contains("user_id") && j["user_id"].is_number_integer())
    s.userID = j["user_id"].get<int64_t>();
  return s;
}

std::string Credentials(const std::string& email, const std::string& password) {
  nlohmann::json body = {{"email", email}, {"password", password}};
  return body.dump();
}

}  // namespace

TestSession Login(int port, const std::string& email, const std::string& password) {
  return ToSession(PostJSON(port, "/api/v1/auth/login", Credentials(email, password)));
}

TestSession Refresh(int port, const std::string& refreshToken) {
  nlohmann::json body = {{"refresh_token", refreshToken}};
  return ToSession(PostJSON(port, "/api/v1/auth/refresh", body.dump()));
}

int Register(int port, const std::string& email, const std::string& password, int64_t* userID) {
  HttpReply r = PostJSON(port, "/api/v1/auth/register", Credentials(email, password));
  // userID may be null, and is left untouched unless the account was created and the reply holds
  // an integer id.
  if (r.status == 201 && userID != nullptr) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("user_id") && j["user_id"].is_number_integer())
      *userID = j["user_id"].get<int64_t>();
  }
  return r.status;
}

TestSession RegisterAndLogin(int port, const std::string& email, const std::string& password) {
  int st = Register(port, email, password);
  // The session then carries the registration's status, and no login is tried.
  if (st != 201) {
    TestSession s;
    s.status = st;
    return s;
  }
  return Login(port, email, password);
}

TestSession AdminLogin(int port) { return Login(port, kTestAdminEmail, kTestAdminPassword); }

std::string RegisterDevice(int port, const std::string& accessToken) {
  HttpReply r = PostJSON(port, "/api/v1/devices", "", accessToken);
  if (r.status != 201) return "";
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("device_id") || !j["device_id"].is_string()) return "";
  return j["device_id"].get<std::string>();
}

}  // namespace pelnik::testing
