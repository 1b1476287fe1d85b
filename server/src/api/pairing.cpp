// Placeholder handlers: answer 501 until this area is built.
#include "api/json.h"
#include "api/server.h"

namespace pelnik::api {
void Server::handlePairCreate(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
void Server::handlePairClaim(Request&, Response& w) { writeErr(w, 501, "not_implemented", "尚未实现"); }
}  // namespace pelnik::api
