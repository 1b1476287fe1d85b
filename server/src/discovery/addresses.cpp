/*
 * Collects the machine's network interfaces from the system and turns them into a list of IPv4
 * addresses, likeliest to be reachable first. SystemInterfaces gathers names, flags and address
 * texts; LocalIPv4s filters and normalizes them, and sorts by the number RankIP gives. A failed
 * listing travels through as nullopt, which stays distinct from an empty list.
 */
#include "discovery/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace pelnik::discovery {

namespace {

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
      // Printing from the bytes gives mapped addresses the same dotted form as plain ones.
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
  // getifaddrs yields an entry per address, so entries are merged by name. The returned reference
  // lasts only until the next push_back, and index must grow in step with out.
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
    // Tested after the flags are merged, so an interface without a usable address is still listed
    // with its state.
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
  // Sorting positions instead of the interfaces keeps out and index matched while the comparison
  // reads them.
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return index[x] < index[y]; });
  std::vector<NetInterface> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

}  // namespace pelnik::discovery
