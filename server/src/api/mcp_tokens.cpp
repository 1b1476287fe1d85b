// Placeholder handlers: answer 501 until this area is built.
#include "api/json.h"
#include "api/server.h"

namespace pelnik::api {
void Server::handleMCPTokenCreate(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handleMCPTokenList(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handleMCPTokenDelete(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
}  // namespace pelnik::api
