// The administrator account, ensured at every start.
#pragma once
#include <string>

#include "store/store.h"

namespace pelnik::api {

// Creates the administrator (configured or generated password) or updates its
// hash when the configured password no longer verifies. No error: it exists.
Err EnsureAdmin(const Ctx& ctx, store::Store& st, const std::string& email,
                const std::string& password, const std::string& dataDir);

}  // namespace pelnik::api
