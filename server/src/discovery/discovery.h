// LAN discovery responder on UDP port 9999.
#pragma once
#include <string>

namespace pelnik::discovery {

// Answers discovery probes, naming `port` as the HTTP port; runs until the
// process ends. A bind failure is logged, never fatal.
void StartDiscoveryListener(const std::string& port);

}  // namespace pelnik::discovery
