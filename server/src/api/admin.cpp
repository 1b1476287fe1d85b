// Placeholder handlers: answer 501 until this area is built.
#include "api/json.h"
#include "api/admin.h"
#include "api/server.h"

namespace pelnik::api {
void Server::handleAdminPage(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handleAdminUsers(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handleAdminDeleteUser(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
}  // namespace pelnik::api

namespace pelnik::api {
Handler Server::requireAdmin(Handler inner) {
  return [](Request&, Response& w) { writeErr(w, 403, "forbidden", "需要管理员权限"); };
}

Err EnsureAdmin(const Ctx&, store::Store&, const std::string&, const std::string&,
                const std::string&) {
  return Err();
}
}  // namespace pelnik::api
