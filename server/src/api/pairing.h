// Pairing codes: a signed-in device asks for a six-digit code that a new
// device exchanges, within 60 seconds and once, for a session of the same
// account. Claims need no token, so failures are counted per client address
// (IPv6 per /64, the block one subscriber gets) and five of them lock the
// address out for five minutes. Both maps are bounded. As a backstop against
// an attacker with many addresses, more failed claims within a minute than
// people could type make every live code void: the worst such an attack
// achieves is that a user asks for a new code. Everything lives in memory
// and ends with the process.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/http.h"
#include "util/err.h"
#include "util/timefmt.h"

namespace pelnik::api {

struct Server;

// An IPv4 or IPv6 network (a single address is a full-length prefix).
// IPv4 addresses, also in IPv4-mapped IPv6 form, are kept as IPv4.
struct IPNet {
  bool v4 = true;
  unsigned char addr[16] = {};
  int bits = 32;
};

// Parses "1.2.3.4", "::1", "::ffff:10.0.0.1" (kept as IPv4), optionally with a
// "/bits" suffix. False for anything else.
bool ParseIPNet(std::string_view text, IPNet* out);
// True when addr (parsed as a single address) lies in net.
bool NetContains(const IPNet& net, const IPNet& addr);
// PELNIK_TRUSTED_PROXIES' form: comma-separated addresses or CIDR ranges.
// Entries that do not parse are reported in *bad and left out.
std::vector<IPNet> ParseTrustedProxies(std::string_view list, std::vector<std::string>* bad);

class Pairing {
 public:
  static constexpr int kCodeTTLSeconds = 60;
  static constexpr int kMaxFailures = 5;
  static constexpr int kLockoutSeconds = 5 * 60;
  static constexpr size_t kDefaultMaxTracked = 10000;
  // Failed claims of all addresses within a minute past which every live
  // code is voided.
  static constexpr int kDefaultFloodFailures = 1000;

  // n random bytes into *out; an error when the source fails.
  using RandomSource = std::function<Err(size_t n, std::string* out)>;
  // Writes the claim's session reply (200, or its own 500); true on success.
  using SessionIssuer = std::function<bool(Server& s, Response& w, int64_t userID)>;

  struct Options {
    Clock clock = Now;
    RandomSource random;              // empty: the system's cryptographic source
    SessionIssuer issueSession;       // empty: the claim answers 500
    std::vector<IPNet> trustedProxies;  // besides loopback
    size_t maxTrackedAddresses = kDefaultMaxTracked;  // bound of the failure counts and of the lock-outs
    int floodFailures = kDefaultFloodFailures;
  };

  Pairing();
  explicit Pairing(Options opts);

  // Six digits from the random source.
  Err GenCode(std::string* code) const;

  // A new live code for the user (used and expired codes of everyone are
  // purged first; a code still live is never handed out twice).
  Err Create(int64_t userID, std::string* code);

  enum class Outcome { Ok, Invalid, Locked };
  struct ClaimResult {
    Outcome outcome = Outcome::Invalid;
    int triesLeft = 0;   // Invalid: claims left before the lock-out
    int64_t userID = 0;  // Ok: the account the code signs into
  };
  // Checks and uses the code for a claim from `addr`, counting failures.
  ClaimResult Claim(const std::string& addr, const std::string& code);

  // The address a claim is counted under: the forwarding headers are believed
  // only when the TCP peer is loopback or a configured trusted proxy, and
  // only addresses are taken from them: X-Real-IP, else the right-most
  // X-Forwarded-For hop that is not itself a trusted proxy (the hop the proxy
  // saw; a client can prepend anything). IPv6 addresses stand for their /64.
  std::string ClientIP(const Request& r) const;
  bool IsTrustedProxy(const std::string& host) const;

  const SessionIssuer& issuer() const { return opts_.issueSession; }

  // For tests and diagnostics.
  size_t TrackedFailures() const;
  size_t Lockouts() const;
  // How often a flood of failures voided the live codes.
  long CodesVoided() const;

 private:
  struct Entry {
    int64_t userID = 0;
    Time expiresAt;
    bool used = false;
  };
  struct Failures {
    int count = 0;
    std::list<std::string>::iterator lru;
  };

  void RecordFailureLocked(const std::string& addr, Time now, int* n);
  void SweepLockoutsLocked(Time now);
  void LockOutLocked(const std::string& addr, Time now);
  void CountFloodLocked(Time now);

  Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> codes_;
  std::unordered_map<std::string, Failures> failures_;
  std::list<std::string> failureOrder_;  // least recently failed first
  struct Lockout {
    Time until;
    std::list<std::string>::iterator order;
  };
  std::unordered_map<std::string, Lockout> lockouts_;
  std::list<std::string> lockoutOrder_;  // earliest lock-out first
  Time nextSweep_;
  // Failed claims of every address in the current one-minute window.
  Time floodWindowStart_;
  int floodCount_ = 0;
  long codesVoided_ = 0;
};

}  // namespace pelnik::api
