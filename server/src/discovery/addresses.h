// This machine's IPv4 addresses as other devices on the local network may
// reach it, best first. The discovery responder answers with this list, and
// the desktop program names its first entry as the local server's LAN
// address, so both say the same.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelnik::discovery {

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
}  // namespace pelnik::discovery
