/*
 * Finds sync servers over UDP and keeps one record for each. discover_servers sends both probes
 * from a single socket and reads the replies on that same socket until the deadline. Each datagram
 * passes through parse_discovery_reply, which checks it and builds a url, then through
 * add_discovered, which appends, merges or drops the record. The socket and the list belong to the
 * running call, so calls share no state here.
 */
#include "discover/discover.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace larko {

namespace {

// True for an empty string too, so port_text tests for that first.
bool all_digits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The port a reply names, in decimal; "8080" for anything that is not a
// port number from 1 to 65535 (so "1@evil.example", -1 or 2^63 can never end
// up inside the url). Leading zeros are dropped, so one server has one url.
std::string port_text(const nlohmann::json& obj) {
  auto it = obj.find("port");
  if (it == obj.end()) return "8080";
  uint64_t v = 0;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty() || !all_digits(s)) return "8080";
    for (char c : s) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // Tested after each digit, so v cannot overflow however long the string is: "99999999999"
      // returns at its fifth digit.
      if (v > 65535) return "8080";
    }
  } else if (it->is_number_unsigned()) {
    v = it->get<uint64_t>();
  } else if (it->is_number_integer()) {
    // The JSON parser stores non-negative integers as unsigned, so a negative one such as -1
    // arrives here.
    int64_t i = it->get<int64_t>();
    if (i < 0) return "8080";
    v = static_cast<uint64_t>(i);
  } else {
    return "8080";
  }
  if (v < 1 || v > 65535) return "8080";
  return std::to_string(v);
}

// "http://host:port" split at its last colon.
std::pair<std::string, std::string> host_port(const std::string& url) {
  std::string rest = url.rfind("http://", 0) == 0 ? url.substr(7) : url;
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return {rest, ""};
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

bool names(const std::vector<std::string>& ips, const std::string& host) {
  return std::find(ips.begin(), ips.end(), host) != ips.end();
}

}  // namespace

bool add_discovered(std::vector<DiscoveredServer>& list, DiscoveredServer rec) {
  auto [host, port] = host_port(rec.url);
  for (auto& have : list) {
    if (have.url == rec.url) return false;
    auto [hhost, hport] = host_port(have.url);
    if (hport != port) continue;
    bool same = names(have.ips, host) || names(rec.ips, hhost) || (!rec.ips.empty() && rec.ips == have.ips);
    if (!same) continue;
    // Only the url changes; the ips of the earlier record stay.
    if (host.rfind("127.", 0) == 0 && hhost.rfind("127.", 0) != 0) have.url = rec.url;
    return false;
  }
  // Checked after the merge loop, so a full list can still have a url replaced by its loopback
  // form.
  if (list.size() >= kMaxDiscovered) return false;
  list.push_back(std::move(rec));
  return true;
}

std::optional<DiscoveredServer> parse_discovery_reply(std::string_view bytes, const in_addr& from) {
  nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto svc = doc.find("service");
  if (svc == doc.end() || !svc->is_string() || svc->get_ref<const std::string&>() != "larko-note") return std::nullopt;
  DiscoveredServer s;
  // The host is the datagram's sender, never an address from its text; only the port comes from
  // the reply.
  s.url = "http://" + ipv4_text(from) + ":" + port_text(doc);
  auto ips = doc.find("ips");
  if (ips != doc.end() && ips->is_array())
    for (const auto& e : *ips)
      if (e.is_string()) s.ips.push_back(e.get<std::string>());
  return s;
}

IoResult<size_t> send_discover_probe(int sock, const std::string& target) {
  auto colon = target.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // inet_pton takes dotted addresses only, so no name lookup can block here.
  if (colon == std::string::npos || ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr) != 1)
    return IoError{EINVAL, {}};
  unsigned long port = 0;
  try {
    // stoul throws when the text starts with no number or the number is too large; both become
    // EINVAL.
    port = std::stoul(target.substr(colon + 1));
  } catch (...) {
    return IoError{EINVAL, {}};
  }
  if (port > 65535) return IoError{EINVAL, {}};
  to.sin_port = htons(static_cast<uint16_t>(port));
  ssize_t n = ::sendto(sock, kDiscoveryProbe.data(), kDiscoveryProbe.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to);
  if (n < 0) return IoError{errno, {}};
  return static_cast<size_t>(n);
}

std::chrono::steady_clock::time_point discovery_deadline(std::chrono::steady_clock::time_point now, uint64_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  // Saturates at the clock's end rather than wrapping around into the past.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now).count();
  // Compared before adding, because the sum itself could overflow. Past this line timeout_ms is
  // below room, so the cast to a signed count keeps its value.
  if (room <= 0 || timeout_ms >= static_cast<uint64_t>(room)) return clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<int64_t>(timeout_ms));
}

std::string discovered_json(const std::vector<DiscoveredServer>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& s : list) {
    nlohmann::ordered_json o;
    o["url"] = s.url;
    o["ips"] = s.ips;
    arr.push_back(std::move(o));
  }
  return arr.dump();
}

std::variant<std::vector<DiscoveredServer>, std::string> discover_servers(uint64_t timeout_ms, uint16_t port) {
  using clock = std::chrono::steady_clock;
  auto bound = bind_udp_any();
  if (auto* e = std::get_if<IoError>(&bound)) return e->text();
  Fd sock = std::move(std::get<Fd>(bound));
  int on = 1;
  // Without this option the system refuses to send to 255.255.255.255.
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return os_error_text(errno);
  const std::string p = std::to_string(port);
  auto sent = send_discover_probe(sock.get(), "255.255.255.255:" + p);
  if (auto* e = std::get_if<IoError>(&sent)) return e->text();
  (void)send_discover_probe(sock.get(), "127.0.0.1:" + p);  // a failure here is no failure of the call
  // Wakes recvfrom every 300 ms so that the loop looks at the clock even when nobody replies. The
  // last wait can therefore run past the deadline by about that much.
  timeval tv{0, 300'000};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error_text(errno);

  // However long the caller asks for, the thread is back within the limit.
  const auto deadline = discovery_deadline(clock::now(), std::min<uint64_t>(timeout_ms, kMaxDiscoveryWaitMs));

  std::vector<DiscoveredServer> list;
  char buf[512];
  while (clock::now() < deadline) {
    sockaddr_in from{};
    // recvfrom overwrites the length, so it is set again for each datagram.
    socklen_t flen = sizeof from;
    // MSG_TRUNC reports the datagram's real length, so a longer one is dropped whole.
    ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0 || static_cast<size_t>(n) > sizeof buf || from.sin_family != AF_INET) continue;
    auto rec = parse_discovery_reply(std::string_view(buf, static_cast<size_t>(n)), from.sin_addr);
    // Spoofed replies can name any number of ports: the list stays small.
    if (rec) add_discovered(list, std::move(*rec));
  }
  return list;
}

}  // namespace larko
