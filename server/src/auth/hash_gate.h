// Password hashing on threads of its own: each Argon2id hash or verification
// holds 64 MiB for about half a second, so at most HashSlots() of them run at
// once, on hashing threads of lower CPU priority, and at most
// HashQueueCapacity() more wait in a queue. A request that finds the queue
// full is told at once (Busy: the caller answers 503), so a login flood never
// holds more than a bounded share of the request workers nor the CPU that
// other requests need; memory stays bounded.
#pragma once
#include <string>

#include "util/ctx.h"

namespace pelnik::auth {

// How many hashes may run at once: the number of cores (at least 1, at most 32).
int HashSlots();
// How many more may wait for a slot.
int HashQueueCapacity();

enum class HashStatus {
  Done,       // the work ran
  Busy,       // the queue was full: nothing ran
  Cancelled,  // `ctx` was cancelled while waiting (the caller's client is gone)
};

// HashPassword on the hashing threads; *hash is empty when hashing failed.
HashStatus GatedHash(const Ctx& ctx, const std::string& password, std::string* hash);
// VerifyPassword on the hashing threads.
HashStatus GatedVerify(const Ctx& ctx, const std::string& password, const std::string& encoded,
                       bool* match);
// A verification against a fixed well-formed hash that no password matches,
// costing the same as a real one. Used when there is no account, so an
// unknown address takes as long as a wrong password.
HashStatus GatedDummy(const Ctx& ctx, const std::string& password);

// Shorthands that treat Busy and Cancelled as a failure: empty / false.
std::string GatedHashPassword(const Ctx& ctx, const std::string& password);
bool GatedVerifyPassword(const Ctx& ctx, const std::string& password, const std::string& encoded);
void GatedDummyVerify(const Ctx& ctx, const std::string& password);

// Counts of the gate, for tests: hashes running now, the most that ever ran
// at once, how many have run in all, and how many were turned away.
int HashGateRunning();
int HashGatePeak();
long HashGateTotal();
long HashGateRefused();

}  // namespace pelnik::auth
