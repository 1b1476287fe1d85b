// Placeholder handlers: answer 501 until this area is built.
#include "api/json.h"
#include "api/server.h"

namespace pelnik::api {
void Server::handleVaultList(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handleVaultCreate(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handleVaultDelete(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handleVaultRename(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
}  // namespace pelnik::api
