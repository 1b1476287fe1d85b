// LAN discovery responder on UDP port 9999: devices on the local network
// broadcast "LARKO-DISCOVER" and get back the HTTP port and this machine's
// IPv4 addresses, best first.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelnik::discovery {

constexpr int kDiscoveryPort = 9999;

// Answers discovery probes, naming `port` as the HTTP port; runs until the
// process ends. A bind failure is logged, never fatal.
void StartDiscoveryListener(const std::string& port);

// One network interface as the address listing sees it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Its addresses that come with a network mask, in text form ("10.0.0.2",
  // "fe80::1", "::ffff:10.0.0.3"), in the order the system lists them.
  std::vector<std::string> addrs;
};
// The machine's interfaces in index order; nullopt when they cannot be listed.
using InterfaceSource = std::function<std::optional<std::vector<NetInterface>>()>;
std::optional<std::vector<NetInterface>> SystemInterfaces();

// Rank of an IPv4 address (dotted) on the named interface; lower is better.
int RankIP(const std::string& ipv4, const std::string& ifname);
// The IPv4 addresses of up, non-loopback interfaces, link-local ones left
// out, ordered by rank (ties keep interface, then address, order).
// nullopt when the interfaces could not be listed.
std::optional<std::vector<std::string>> LocalIPv4s(const std::optional<std::vector<NetInterface>>& ifaces);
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
