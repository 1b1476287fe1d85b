// LAN discovery responder on UDP port 9999: devices on the local network
// broadcast "LARKO-DISCOVER" and get back the HTTP port and this machine's
// IPv4 addresses, best first.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/addresses.h"

namespace pelnik::discovery {

constexpr int kDiscoveryPort = 9999;

// Answers discovery probes, naming `port` as the HTTP port; runs until the
// process ends. A bind failure is logged, never fatal.
void StartDiscoveryListener(const std::string& port);

// {"ips":[...]|null,"port":"...","service":"larko-note"}, compact, no newline.
std::string ReplyJSON(const std::optional<std::vector<std::string>>& ips, const std::string& port);
// True when the received bytes (at most the first 64 of a datagram), with
// white space at both ends removed, are exactly the probe word.
bool IsProbe(std::string_view datagram);

// The responder itself on a given UDP port and interface source (start-up
// uses kDiscoveryPort and SystemInterfaces). Returns when receiving fails or
// the socket cannot be bound.
void RunResponder(int udpPort, const std::string& httpPort, const InterfaceSource& interfaces);

}  // namespace pelnik::discovery
