#include "api/wiring.h"

#include "api/hub.h"
#include "api/pairing.h"
#include "api/rate_limit.h"
#include "api/session.h"
#include "startup.h"
#include "util/log.h"

namespace pelnik::api {

namespace {

Pairing::Options PairingOptions(Server& srv) {
  Pairing::Options o;
  o.clock = srv.clock;
  std::vector<std::string> bad;
  o.trustedProxies = ParseTrustedProxies(Env("PELNIK_TRUSTED_PROXIES"), &bad);
  for (const auto& b : bad) LogLine("PELNIK_TRUSTED_PROXIES 中的无效地址已忽略: " + Quote(b));
  o.issueSession = issueSession;
  return o;
}

// After the first ten failed logins, an address earns one more every this
// many milliseconds (PELNIK_LOGIN_FAILURE_REFILL_MS, default six seconds).
int64_t LoginRefillMillis() {
  constexpr int64_t kDefault = 6000;
  const std::string v = Env("PELNIK_LOGIN_FAILURE_REFILL_MS");
  if (v.empty()) return kDefault;
  int64_t ms = 0;
  bool ok = v.size() <= 12;
  for (char c : v) {
    if (c < '0' || c > '9') ok = false;
    else ms = ms * 10 + (c - '0');
  }
  if (!ok || ms < 1) {
    LogLine("PELNIK_LOGIN_FAILURE_REFILL_MS 无效，已使用默认值 6000: " + Quote(v));
    return kDefault;
  }
  return ms;
}

}  // namespace

struct Wiring::Impl {
  explicit Impl(Server& srv) : pairing(PairingOptions(srv)) {}
  Hub hub;
  Pairing pairing;
  // Ten failed logins at once, then one per refill interval, per address.
  AddressLimiter loginFailures{10, LoginRefillMillis()};
};

Wiring::Wiring(Server& srv) : impl_(std::make_unique<Impl>(srv)) {
  srv.hub = &impl_->hub;
  srv.pairing = &impl_->pairing;
  srv.loginFailures = &impl_->loginFailures;
}
Wiring::~Wiring() = default;

}  // namespace pelnik::api
