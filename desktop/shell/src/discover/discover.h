// LAN discovery of sync servers: one "LARKO-DISCOVER" probe by broadcast and
// one to the loopback address, then every reply collected until the caller's
// time-out; one record per server (a server on this machine answers both
// probes, from the loopback and from a LAN address).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discover/net.h"

namespace larko {

inline constexpr std::string_view kDiscoveryProbe = "LARKO-DISCOVER";
inline constexpr uint16_t kDiscoveryPort = 9999;
/** At most this many servers per answer; later distinct replies are dropped. */
inline constexpr size_t kMaxDiscovered = 32;
/** The longest a discovery listens, whatever `timeoutMs` the caller gives. */
inline constexpr uint64_t kMaxDiscoveryWaitMs = 10'000;

struct DiscoveredServer {
  std::string url;
  std::vector<std::string> ips;
  bool operator==(const DiscoveredServer&) const = default;
};

/** The record a reply datagram stands for, or nothing when it is not a sync server's reply. */
std::optional<DiscoveredServer> parse_discovery_reply(std::string_view bytes, const in_addr& from);

/**
 * Adds a reply's record to the list unless it stands for a server listed
 * already: the same url, or the same port from an address the other reply
 * names among its ips (or both naming the same ips). A server on this
 * machine keeps its loopback url, which reaches it whatever network the
 * machine is on. False when the record was dropped or merged.
 */
bool add_discovered(std::vector<DiscoveredServer>& list, DiscoveredServer rec);

/** Sends the probe to "a.b.c.d:port"; the bytes sent or the error. */
IoResult<size_t> send_discover_probe(int sock, const std::string& target);

/** now + timeout_ms, or the clock's last instant when that sum would not fit. */
std::chrono::steady_clock::time_point discovery_deadline(std::chrono::steady_clock::time_point now, uint64_t timeout_ms);

/** The servers as the compact JSON array [{"url":…,"ips":[…]},…]. */
std::string discovered_json(const std::vector<DiscoveredServer>& list);

/**
 * Runs one discovery for `timeout_ms`, at most kMaxDiscoveryWaitMs (always
 * the whole time), keeping at most kMaxDiscovered servers. The list, or the
 * system error text when the socket, broadcast, broadcast probe or receive
 * time-out fails. Blocks the calling thread throughout.
 */
std::variant<std::vector<DiscoveredServer>, std::string> discover_servers(uint64_t timeout_ms,
                                                                          uint16_t port = kDiscoveryPort);

}  // namespace larko
