// Network helpers of the tests. Tests that broadcast or need fixed ports
// run in a network namespace of their own: created before main() (while the process has one thread), with
// only its loopback interface up. Nothing they send can leave it.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>

namespace larko_test {

inline bool enter_private_netns() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Not root: a user namespace gives the right to make a network namespace.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

/** A TCP port on 127.0.0.1 that was free a moment ago. */
inline uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

/** Whether this test process runs inside its own network namespace. */
inline bool& in_private_netns() {
  static bool v = false;
  return v;
}

}  // namespace larko_test

#define LARKO_NETNS_OR_SKIP()                                                          \
  do {                                                                                 \
    if (!larko_test::in_private_netns()) GTEST_SKIP() << "network namespaces not permitted here"; \
  } while (0)
