// The WebSocket figure of the benchmarks (Beast kept to ws_bench.cpp).
#pragma once
#include <string>
#include <vector>

namespace pelnik::bench {

struct WsResult {
  bool ran = false;
  std::string error;
  long expected = 0, delivered = 0;
  double p99ms = 0;
  double pushP99ms = 0;  // the pushes' own round trips, for comparison
  double rssPerConnKiB = 0;
  int connected = 0;
};

// `tokens[u]`/`vaults[u]`: user u's bearer token and vault. Connects `conns`
// devices spread over the users, then pushes at `pushesPerSec` for `seconds`
// (each push notifies every device of its user) and measures what arrives.
WsResult RunWs(int port, int serverPid, const std::vector<std::string>& tokens,
               const std::vector<long long>& vaults, int conns, int pushesPerSec, int seconds);

}  // namespace pelnik::bench
