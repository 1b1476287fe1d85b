#include "api/pairing.h"

#include <arpa/inet.h>

#include <cstring>

#include "api/json.h"
#include "api/server.h"
#include "auth/auth.h"
#include "util/log.h"

namespace pelnik::api {

namespace {

constexpr const char* kTooMany = "尝试次数过多，请 5 分钟后再试";
// How often expired lock-outs of all addresses are swept away.
constexpr int64_t kSweepEverySeconds = 60;
// Draws of a new code when the first collides with a live one.
constexpr int kMaxRedraws = 100;

bool IsSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpaceASCII(s[b])) b++;
  while (e > b && IsSpaceASCII(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

bool ParseAddr(const std::string& text, IPNet* out) {
  IPNet n;
  if (inet_pton(AF_INET, text.c_str(), n.addr) == 1) {
    n.v4 = true;
    n.bits = 32;
    *out = n;
    return true;
  }
  unsigned char a6[16];
  if (inet_pton(AF_INET6, text.c_str(), a6) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6, kMapped, 12) == 0) {
    n.v4 = true;
    std::memcpy(n.addr, a6 + 12, 4);
    n.bits = 32;
  } else {
    n.v4 = false;
    std::memcpy(n.addr, a6, 16);
    n.bits = 128;
  }
  *out = n;
  return true;
}

// The text a client address is counted under: IPv4 as is, IPv6 as its /64
// ("2001:db8:1:2::/64"), since one subscriber gets a whole /64.
std::string AddressKey(const IPNet& a) {
  char buf[INET6_ADDRSTRLEN + 4];
  if (a.v4) {
    inet_ntop(AF_INET, a.addr, buf, sizeof buf);
    return buf;
  }
  unsigned char net[16] = {};
  std::memcpy(net, a.addr, 8);
  inet_ntop(AF_INET6, net, buf, sizeof buf);
  return std::string(buf) + "/64";
}

Err DefaultRandom(size_t n, std::string* out) {
  if (!auth::RandomBytes(n, out)) return Err("read random bytes: the system's random source failed");
  return Err();
}

}  // namespace

bool ParseIPNet(std::string_view text, IPNet* out) {
  size_t slash = text.find('/');
  IPNet n;
  // Was the address written in IPv6 form (a mapped IPv4 address counts its prefix out of 128)?
  bool v6Form = text.substr(0, slash).find(':') != std::string_view::npos;
  if (!ParseAddr(std::string(text.substr(0, slash)), &n)) return false;
  if (slash != std::string_view::npos) {
    std::string_view b = text.substr(slash + 1);
    if (b.empty() || b.size() > 3) return false;
    int bits = 0;
    for (char c : b) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    int max = v6Form ? 128 : 32;
    if (bits > max) return false;
    if (n.v4 && v6Form) {
      if (bits < 96) return false;  // a mapped range wider than IPv4 means nothing here
      bits -= 96;
    }
    n.bits = bits;
  }
  *out = n;
  return true;
}

bool NetContains(const IPNet& net, const IPNet& addr) {
  if (net.v4 != addr.v4) return false;
  int bits = net.bits;
  for (int i = 0; bits > 0; i++, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((net.addr[i] & mask) != (addr.addr[i] & mask)) return false;
  }
  return true;
}

std::vector<IPNet> ParseTrustedProxies(std::string_view list, std::vector<std::string>* bad) {
  std::vector<IPNet> out;
  size_t i = 0;
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    if (comma == std::string_view::npos) comma = list.size();
    std::string item = Trim(list.substr(i, comma - i));
    i = comma + 1;
    if (item.empty()) continue;
    IPNet n;
    if (ParseIPNet(item, &n))
      out.push_back(n);
    else if (bad != nullptr)
      bad->push_back(item);
  }
  return out;
}

Pairing::Pairing() : Pairing(Options{}) {}

Pairing::Pairing(Options opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = Now;
  if (!opts_.random) opts_.random = DefaultRandom;
  if (opts_.maxTrackedAddresses == 0) opts_.maxTrackedAddresses = 1;
}

Err Pairing::GenCode(std::string* code) const {
  std::string b;
  if (Err e = opts_.random(16, &b)) return e;
  if (b.size() < 6) return Err("read random bytes: short read");
  std::string c(6, '0');
  for (int i = 0; i < 6; i++) c[i] = static_cast<char>('0' + static_cast<unsigned char>(b[i]) % 10);
  *code = c;
  return Err();
}

Err Pairing::Create(int64_t userID, std::string* code) {
  std::string c;
  if (Err e = GenCode(&c)) return e;
  std::lock_guard<std::mutex> lk(mu_);
  Time now = opts_.clock();
  for (auto it = codes_.begin(); it != codes_.end();) {
    if (it->second.used || it->second.expiresAt.ns < now.ns)
      it = codes_.erase(it);
    else
      ++it;
  }
  // Every code left is live: draw again rather than let one code stand for
  // two accounts. The draws are bounded so a flood of live codes cannot keep
  // this loop, and the lock, busy forever.
  for (int draws = 0; codes_.count(c) > 0; draws++) {
    if (draws >= kMaxRedraws) return Err("no free pairing code, try again in a minute");
    if (Err e = GenCode(&c)) return e;
  }
  codes_[c] = Entry{userID, now.Add(kCodeTTLSeconds), false};
  *code = c;
  return Err();
}

void Pairing::SweepLockoutsLocked(Time now) {
  if (nextSweep_.set && now.ns < nextSweep_.ns) return;
  nextSweep_ = now.Add(kSweepEverySeconds);
  // Every lock-out lasts as long, so the order of locking is that of ending.
  while (!lockoutOrder_.empty()) {
    auto it = lockouts_.find(lockoutOrder_.front());
    if (now.ns < it->second.until.ns) break;
    lockouts_.erase(it);
    lockoutOrder_.pop_front();
  }
}

void Pairing::LockOutLocked(const std::string& addr, Time now) {
  auto it = lockouts_.find(addr);
  if (it != lockouts_.end()) {
    lockoutOrder_.erase(it->second.order);
    lockouts_.erase(it);
  }
  // Bounded: the lock-out closest to its end makes room. The flood backstop
  // keeps codes safe from whoever has that many addresses.
  while (lockouts_.size() >= opts_.maxTrackedAddresses && !lockoutOrder_.empty()) {
    lockouts_.erase(lockoutOrder_.front());
    lockoutOrder_.pop_front();
  }
  lockoutOrder_.push_back(addr);
  lockouts_.emplace(addr, Lockout{now.Add(kLockoutSeconds), std::prev(lockoutOrder_.end())});
}

void Pairing::CountFloodLocked(Time now) {
  if (!floodWindowStart_.set || now.ns - floodWindowStart_.ns >= int64_t{60} * 1000000000) {
    floodWindowStart_ = now;
    floodCount_ = 0;
  }
  if (++floodCount_ <= opts_.floodFailures) return;
  // More failures than people could produce: someone is guessing from many
  // addresses. Void every live code; their owners ask for new ones.
  size_t live = 0;
  for (const auto& [c, e] : codes_)
    if (!e.used && e.expiresAt.ns >= now.ns) live++;
  codes_.clear();
  floodCount_ = 0;
  floodWindowStart_ = now;
  codesVoided_++;
  if (live > 0) LogLine("配对：一分钟内失败的认领过多，已作废 " + std::to_string(live) + " 个配对码");
}

void Pairing::RecordFailureLocked(const std::string& addr, Time now, int* n) {
  auto it = failures_.find(addr);
  if (it == failures_.end()) {
    // Bounded: the address that failed least recently makes room.
    while (failures_.size() >= opts_.maxTrackedAddresses && !failureOrder_.empty()) {
      failures_.erase(failureOrder_.front());
      failureOrder_.pop_front();
    }
    failureOrder_.push_back(addr);
    it = failures_.emplace(addr, Failures{0, std::prev(failureOrder_.end())}).first;
  } else {
    failureOrder_.splice(failureOrder_.end(), failureOrder_, it->second.lru);
  }
  *n = ++it->second.count;
  if (*n >= kMaxFailures) {
    failureOrder_.erase(it->second.lru);
    failures_.erase(it);
    LockOutLocked(addr, now);
  }
  CountFloodLocked(now);
}

Pairing::ClaimResult Pairing::Claim(const std::string& addr, const std::string& code) {
  std::lock_guard<std::mutex> lk(mu_);
  Time now = opts_.clock();
  SweepLockoutsLocked(now);
  auto lo = lockouts_.find(addr);
  if (lo != lockouts_.end()) {
    if (now.ns < lo->second.until.ns) return ClaimResult{Outcome::Locked, 0, 0};
    lockoutOrder_.erase(lo->second.order);
    lockouts_.erase(lo);
  }
  auto it = codes_.find(code);
  bool valid = it != codes_.end() && !it->second.used && it->second.expiresAt.ns >= now.ns;
  if (!valid) {
    int n = 0;
    RecordFailureLocked(addr, now, &n);
    if (n >= kMaxFailures) return ClaimResult{Outcome::Locked, 0, 0};
    return ClaimResult{Outcome::Invalid, kMaxFailures - n, 0};
  }
  it->second.used = true;
  auto f = failures_.find(addr);
  if (f != failures_.end()) {
    failureOrder_.erase(f->second.lru);
    failures_.erase(f);
  }
  return ClaimResult{Outcome::Ok, 0, it->second.userID};
}

bool Pairing::IsTrustedProxy(const std::string& host) const {
  IPNet a;
  if (!ParseAddr(host, &a)) return false;
  if (a.v4 ? a.addr[0] == 127 : (std::memcmp(a.addr, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16) == 0))
    return true;
  for (const auto& n : opts_.trustedProxies)
    if (NetContains(n, a)) return true;
  return false;
}

std::string Pairing::ClientIP(const Request& r) const {
  // The HTTP layer gives the bare peer address; a "host:port" form is split too.
  std::string host = r.remoteAddr;
  IPNet probe;
  if (!ParseAddr(host, &probe)) {
    if (!host.empty() && host[0] == '[') {
      size_t close = host.find("]:");
      if (close != std::string::npos) host = host.substr(1, close - 1);
    } else {
      size_t colon = host.find(':');
      if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos)
        host = host.substr(0, colon);
    }
  }
  IPNet addr;
  if (IsTrustedProxy(host)) {
    if (ParseAddr(Trim(r.Header("X-Real-IP")), &addr)) return AddressKey(addr);
    // Walk the hops from the right: the last one was added by the proxy that
    // talks to us; hops of further trusted proxies are skipped.
    std::string fwd = r.Header("X-Forwarded-For");
    std::string_view rest = fwd;
    while (!rest.empty()) {
      size_t comma = rest.rfind(',');
      std::string hop = Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (!ParseAddr(hop, &addr)) break;  // not an address: believe nothing further left
      if (!IsTrustedProxy(hop)) return AddressKey(addr);
    }
  }
  if (ParseAddr(host, &addr)) return AddressKey(addr);
  return host;
}

size_t Pairing::TrackedFailures() const {
  std::lock_guard<std::mutex> lk(mu_);
  return failures_.size();
}

long Pairing::CodesVoided() const {
  std::lock_guard<std::mutex> lk(mu_);
  return codesVoided_;
}

size_t Pairing::Lockouts() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lockouts_.size();
}

// --- handlers ---

void Server::handlePairCreate(Request& r, Response& w) {
  if (pairing == nullptr) {
    writeErr(w, 500, "pair_error", "pairing is not available");
    return;
  }
  std::string code;
  if (Err e = pairing->Create(r.userID, &code)) {
    writeErr(w, 500, "pair_error", e.message());
    return;
  }
  ojson body = ojson::object();
  body["code"] = code;
  body["expires_in"] = Pairing::kCodeTTLSeconds;
  writeJSON(w, 201, body);
}

void Server::handlePairClaim(Request& r, Response& w) {
  if (pairing == nullptr) {
    writeErr(w, 500, "pair_error", "pairing is not available");
    return;
  }
  Pairing::ClaimResult res = pairing->Claim(pairing->ClientIP(r), r.Query("code"));
  switch (res.outcome) {
    case Pairing::Outcome::Locked:
      writeErr(w, 429, "too_many", kTooMany);
      return;
    case Pairing::Outcome::Invalid:
      writeErr(w, 401, "pair_invalid",
               "配对码无效或已过期（还可尝试 " + std::to_string(res.triesLeft) + " 次）");
      return;
    case Pairing::Outcome::Ok:
      break;
  }
  if (!pairing->issuer()) {
    writeErr(w, 500, "token_error", "session issuing is not available");
    return;
  }
  pairing->issuer()(*this, w, res.userID);
}

}  // namespace pelnik::api
