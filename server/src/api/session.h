// Issuing a session (access token + new refresh token) for a user whose
// identity the caller has settled: login, refresh and the pairing claim.
#pragma once
#include <cstdint>

#include "api/http.h"

namespace pelnik::api {

struct Server;

// Writes 200 {"access_token","refresh_token","user_id"} and answers true; on
// a failure writes 500 "token_error" (signing or random source) or 500
// "db_error" (storing the refresh token) and answers false. The refresh
// token is stored with a background context: a client that hangs up after
// asking still gets a usable token stored, never half a session.
bool issueSession(Server& s, Response& w, int64_t userID);

}  // namespace pelnik::api
