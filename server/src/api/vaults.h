// The ownership test that guards every endpoint naming a vault by id.
#pragma once
#include <cstdint>

#include "api/server.h"

namespace pelnik::api {

// True when the vault exists, is not deleted and belongs to the request's
// user. A store failure counts as no (callers answer 403, never 500).
bool ownVault(const Server& s, const Request& r, int64_t vaultID);

}  // namespace pelnik::api
