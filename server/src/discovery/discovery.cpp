#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "startup.h"
#include "util/log.h"

namespace pelnik::discovery {

namespace {

constexpr std::string_view kProbe = "LARKO-DISCOVER";
constexpr size_t kProbeBuffer = 64;

// White space as Unicode defines it (the ASCII blanks and line ends, NEL,
// no-break space and the other Unicode spaces).
bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes one UTF-8 character starting at s[i]; its length in *len, or false
// when the bytes there are not valid UTF-8.
bool DecodeAt(std::string_view s, size_t i, uint32_t* r, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) {
    *r = c;
    *len = 1;
    return true;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  *r = cp;
  *len = n;
  return true;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    uint32_t r;
    size_t n;
    if (!DecodeAt(s, b, &r, &n) || !IsUnicodeSpace(r)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // The last character begins at most three bytes back.
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    uint32_t r;
    size_t n;
    if (!DecodeAt(s, start, &r, &n) || start + n != e || !IsUnicodeSpace(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

bool ParseV4(const std::string& text, unsigned char out[4]) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
}

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

int RankIP(const std::string& ipv4, const std::string& ifname) {
  static const char* const kVirtual[] = {"docker", "veth", "br-", "vmnet", "vboxnet", "wsl", "hyper-v",
                                         "virtual", "tailscale", "zt", "utun", "tun", "tap"};
  const std::string name = Lower(ifname);
  for (const char* w : kVirtual)
    if (name.find(w) != std::string::npos) return 90;
  unsigned char a[4];
  if (!ParseV4(ipv4, a)) return 50;
  if (a[0] == 192 && a[1] == 168) return a[2] == 56 ? 40 : 10;
  if (a[0] == 10) return 20;
  if (a[0] == 172) {
    if (a[1] == 16 || (a[1] >= 19 && a[1] <= 31)) return 30;
    if (a[1] == 17 || a[1] == 18) return 80;
    return 50;
  }
  return 50;
}

std::optional<std::vector<std::string>> LocalIPv4s(const std::optional<std::vector<NetInterface>>& ifaces) {
  if (!ifaces) return std::nullopt;
  struct Cand {
    std::string ip;
    int rank;
  };
  std::vector<Cand> cands;
  for (const auto& ifc : *ifaces) {
    if (!ifc.up || ifc.loopback) continue;
    for (const auto& text : ifc.addrs) {
      unsigned char v4[4];
      if (!ParseV4(text, v4)) {
        unsigned char v6[16];
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (inet_pton(AF_INET6, text.c_str(), v6) != 1 || std::memcmp(v6, kMapped, 12) != 0) continue;
        std::memcpy(v4, v6 + 12, 4);
      }
      if (v4[0] == 169 && v4[1] == 254) continue;  // link-local
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, v4, buf, sizeof buf);
      cands.push_back(Cand{buf, RankIP(buf, ifc.name)});
    }
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& x, const Cand& y) { return x.rank < y.rank; });
  std::vector<std::string> out;
  out.reserve(cands.size());
  for (auto& c : cands) out.push_back(std::move(c.ip));
  return out;
}

std::optional<std::vector<NetInterface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetInterface> out;
  std::vector<unsigned> index;
  auto find = [&](const char* name) -> NetInterface& {
    for (auto& i : out)
      if (i.name == name) return i;
    out.push_back(NetInterface{name, false, false, {}});
    index.push_back(if_nametoindex(name));
    return out.back();
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& ifc = find(a->ifa_name);
    ifc.up = ifc.up || (a->ifa_flags & IFF_UP) != 0;
    ifc.loopback = ifc.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    char buf[INET6_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      ifc.addrs.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
      ifc.addrs.emplace_back(buf);
    }
  }
  freeifaddrs(list);
  // Interfaces in index order, as the system numbers them.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return index[x] < index[y]; });
  std::vector<NetInterface> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::string ReplyJSON(const std::optional<std::vector<std::string>>& ips, const std::string& port) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ips"] = ips ? nlohmann::ordered_json(*ips) : nlohmann::ordered_json(nullptr);
  j["port"] = port;
  j["service"] = "larko-note";
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool IsProbe(std::string_view datagram) { return TrimUnicodeSpace(datagram) == kProbe; }

void RunResponder(int udpPort, const std::string& httpPort, const InterfaceSource& interfaces) {
  const std::string portText = std::to_string(udpPort);
  auto fail = [&](const char* step, int err) {
    LogLine("局域网发现未启用（UDP " + portText + " 占用或权限不足）: listen udp :" + portText + ": " + step +
            ": " + ErrnoText(err));
  };
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("socket", errno);
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(udpPort));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail("bind", errno);
    ::close(fd);
    return;
  }
  LogLine("局域网发现已启用（UDP :" + portText + "）");
  char buf[kProbeBuffer];
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // A longer datagram is seen through its first 64 bytes only.
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!IsProbe(std::string_view(buf, static_cast<size_t>(n)))) continue;
    std::string reply = ReplyJSON(LocalIPv4s(interfaces()), httpPort);
    // A reply that cannot be sent is dropped; the asker probes again.
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
  ::close(fd);
}

void StartDiscoveryListener(const std::string& port) { RunResponder(kDiscoveryPort, port, SystemInterfaces); }

}  // namespace pelnik::discovery
