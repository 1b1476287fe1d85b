// Password hashing behind a gate: each Argon2id hash or verification holds
// 64 MiB for about half a second, so at most kHashSlots of them run at once
// and the rest wait their turn. Under a flood of logins only latency grows;
// memory stays bounded.
#pragma once
#include <string>

#include "util/ctx.h"

namespace pelnik::auth {

// How many hashes may run at once: the number of cores (at least 1, at most 32).
int HashSlots();

// HashPassword through the gate. Empty when hashing failed, or when `ctx` was
// cancelled while waiting (the caller's client is gone).
std::string GatedHashPassword(const Ctx& ctx, const std::string& password);

// VerifyPassword through the gate. False also when `ctx` was cancelled while
// waiting.
bool GatedVerifyPassword(const Ctx& ctx, const std::string& password, const std::string& encoded);

// Runs a verification of the password against a fixed well-formed hash that
// no password matches, costing the same as a real one. Used when there is no
// account, so an unknown address takes as long as a wrong password.
void GatedDummyVerify(const Ctx& ctx, const std::string& password);

// Counts of the gate, for tests: hashes running now, the most that ever ran
// at once, and how many have run in all.
int HashGateRunning();
int HashGatePeak();
long HashGateTotal();

}  // namespace pelnik::auth
