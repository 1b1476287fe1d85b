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
// many milliseconds (six seconds unless set).
int64_t LoginRefillMillis() { return EnvMillis("PELNIK_LOGIN_FAILURE_REFILL_MS", 6000); }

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
