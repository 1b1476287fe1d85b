#include "api/wiring.h"

#include "api/hub.h"

namespace pelnik::api {

struct Wiring::Impl {
  Hub hub;
};

Wiring::Wiring(Server& srv) : impl_(std::make_unique<Impl>()) { srv.hub = &impl_->hub; }
Wiring::~Wiring() = default;

}  // namespace pelnik::api
