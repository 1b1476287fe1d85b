// Placeholder handlers: answer 501 until this area is built.
#include "api/json.h"
#include "api/server.h"

namespace pelnik::api {
void Server::handlePush(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handlePull(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handleBlobPut(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handleBlobGet(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
}  // namespace pelnik::api
