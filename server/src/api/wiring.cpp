#include "api/wiring.h"

namespace pelnik::api {

struct Wiring::Impl {};

Wiring::Wiring(Server& srv) : impl_(std::make_unique<Impl>()) { (void)srv; }
Wiring::~Wiring() = default;

}  // namespace pelnik::api
