// The ownership test that guards every endpoint naming a vault by id.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "api/server.h"

namespace pelnik::api {

// True when the vault exists, is not deleted and belongs to the request's
// user. A store failure counts as no (callers answer 403, never 500).
bool ownVault(const Server& s, const Request& r, int64_t vaultID);

// False (with a 500 written) when the record has no store, so a handler
// never dereferences a missing one.
bool storeReady(const Server& s, Response& w);

// Tells the user's devices other than `origin` that the vault changed.
void NotifyDirty(const Server& s, int64_t userID, int64_t vaultID, const std::string& origin);

// Tests observe the notices through this hook (empty in production).
using DirtyObserver = std::function<void(int64_t userID, int64_t vaultID, const std::string& origin)>;
void SetDirtyObserver(DirtyObserver fn);

}  // namespace pelnik::api
