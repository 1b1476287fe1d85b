// A vault for tests that run the server as a process: a user, one vault and
// one blob ("h") written into the data folder's store before the server
// starts (tokens are then signed with the server's secret, no login), and
// the vault's whole change log read back through the running server's API.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "api/json.h"

namespace pelnik::testing {

struct SeededVault {
  int64_t user = 0, vault = 0;
};

SeededVault SeedVault(const std::string& dataDir, const std::string& email);

// Every change of the vault's log, `limit` per page, in log order.
std::vector<api::ojson> PullAll(int port, const std::string& token, int64_t vault, int limit);

}  // namespace pelnik::testing
