// Placeholder until the change-notice hub lands: no clients, notices go nowhere.
#include "api/hub.h"

namespace pelnik::api {
struct Hub::Impl {};
Hub::Hub() : impl_(std::make_shared<Impl>()) {}
Hub::~Hub() = default;
void Hub::BroadcastDirty(int64_t, int64_t, const std::string&) {}
void Hub::Accept(UpgradeSocket&, int64_t, const std::string&) {}
size_t Hub::ClientCount() const { return 0; }
}  // namespace pelnik::api
