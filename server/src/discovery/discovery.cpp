// Placeholder until the discovery responder lands.
#include "discovery/discovery.h"

namespace pelnik::discovery {
void StartDiscoveryListener(const std::string&) {}
}  // namespace pelnik::discovery
