// Placeholder handlers: answer 501 until this area is built.
#include "api/json.h"
#include "api/server.h"

namespace pelnik::api {
void Server::handleRegister(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handleLogin(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handleRefresh(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handleDeviceRegister(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
}  // namespace pelnik::api
