// Placeholder until the change-notice hub lands.
#include "api/json.h"
#include "api/server.h"

namespace pelnik::api {
void Server::handleWS(Request&, Response& w, int64_t, const std::string&) {
  writeErr(w, 501, "not_implemented", "尚未实现");
}
}  // namespace pelnik::api
