// The administrator account, ensured at every start, and the helpers of the
// administration routes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"
#include "store/store.h"

namespace pelnik::api {

// The administrator address used when none is configured.
inline constexpr const char* kDefaultAdminEmail = "admin@larko.example";
// Where a generated first password is left for the operator (mode 0600).
inline constexpr const char* kAdminPasswordFile = "admin-initial-password.txt";

// Creates the administrator (configured or generated password) or updates its
// hash when the configured password no longer verifies. No error: it exists.
// An empty email means kDefaultAdminEmail; an empty password, none configured.
Err EnsureAdmin(const Ctx& ctx, store::Store& st, const std::string& email,
                const std::string& password, const std::string& dataDir);

// "bad id": the path segment {id} is not a plain positive decimal int64.
extern const Err ErrBadID;

// The decimal id in `text`: digits 0-9 only (no sign, no blanks), greater
// than zero, within int64. Leading zeros are fine ("007" is 7).
Err ParseID(std::string_view text, int64_t* id);
// ParseID of the request's {id} path segment.
Err parseIDParam(const Request& r, int64_t* id);

// The administration page served at GET /admin.
const std::string& AdminPageHTML();
// Its Content-Security-Policy (the inline script pinned by its hash).
const std::string& AdminPageCSP();

}  // namespace pelnik::api
