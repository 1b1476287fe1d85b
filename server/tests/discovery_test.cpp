// LAN discovery: ranking and listing as pure functions over interface
// records, and the responder itself inside a private network namespace (so
// no datagram ever leaves this test's own namespace).
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/discovery.h"
#include "support/tempdir.h"

namespace pelnik::discovery {
namespace {

// Table tests feed made-up input straight to RankIP, LocalIPv4s, ReplyJSON and IsProbe. The last
// test forks a child that enters new user and network namespaces, makes interfaces, starts the
// listener and probes it over loopback. The child makes no assertions: it sends key=value lines
// through a pipe and its stderr to a log file, and the parent checks both texts once the child has
// ended. An exit code of kSkip means the namespaces or loopback could not be set up, and the test
// is skipped.
TEST(DiscoveryRank, AddressAndInterfaceNameTable) {
  struct Case {
    std::string ip, ifname;
    int rank;
  };
  const std::vector<Case> cases = {
      {"192.168.1.5", "wlan0", 10},
      {"192.168.0.1", "eth0", 10},
      {"192.168.56.1", "eth1", 40},
      {"192.168.56.1", "vboxnet0", 90},
      {"192.168.57.1", "eth1", 10},
      {"10.0.0.2", "enp3s0", 20},
      {"172.16.5.5", "eth0", 30},
      {"172.19.0.1", "eth0", 30},
      {"172.31.255.255", "eth0", 30},
      {"172.17.0.1", "eth0", 80},
      {"172.18.3.4", "eth0", 80},
      {"172.15.0.1", "eth0", 50},
      {"172.32.0.1", "eth0", 50},
      {"8.8.8.8", "eth0", 50},
      {"100.64.0.1", "eth0", 50},
      // The name test comes first and is a plain substring test, any case.
      {"172.20.0.1", "vEthernet (WSL)", 90},
      {"192.168.1.5", "docker0", 90},
      {"192.168.1.5", "br-1a2b", 90},
      {"192.168.1.5", "VMnet8", 90},
      {"192.168.1.5", "Hyper-V Virtual Ethernet", 90},
      {"10.0.0.5", "tailscale0", 90},
      {"10.0.0.5", "ztabcdef", 90},
      {"10.0.0.5", "utun3", 90},
      {"10.0.0.5", "tun0", 90},
      {"10.0.0.5", "tap1", 90},
      {"10.0.0.5", "Realtek PCIe GbE Family Controller", 20},
      {"192.168.1.5", "Wi-Fi", 10},
      {"192.168.1.5", "bridge0", 10},  // "br" without the dash is not on the list
      {"192.168.1.5", "Blitztor", 90},  // holds "zt": the word test is that plain
  };
  for (const auto& c : cases) EXPECT_EQ(RankIP(c.ip, c.ifname), c.rank) << c.ip << " on " << c.ifname;
}

TEST(DiscoveryList, InterfacesToRankedAddresses) {
  auto up = [](std::string name, std::vector<std::string> addrs) {
    // The two flags are up and loopback, in that order; the special interfaces below flip one of
    // them.
    return NetInterface{std::move(name), true, false, std::move(addrs)};
  };
  struct Case {
    std::string name;
    // No value means the interfaces could not be read, which must stay distinct from an empty list
    // all the way to the reply.
    std::optional<std::vector<NetInterface>> ifaces;
    std::optional<std::vector<std::string>> want;
  };
  // This address would rank 10 and come first if the up flag were ignored.
  NetInterface down = up("eth9", {"192.168.9.9"});
  down.up = false;
  NetInterface lo = up("lo", {"127.0.0.1", "::1"});
  lo.loopback = true;
  const std::vector<Case> cases = {
      {"unreadable list", std::nullopt, std::nullopt},
      {"nothing", std::vector<NetInterface>{}, std::vector<std::string>{}},
      {"wifi before ethernet",
       std::vector<NetInterface>{up("eth0", {"10.0.0.2"}), up("wlan0", {"192.168.1.5"})},
       std::vector<std::string>{"192.168.1.5", "10.0.0.2"}},
      {"host-only adapter last",
       std::vector<NetInterface>{up("vboxnet0", {"192.168.56.1"}), up("eth0", {"10.0.0.2"}),
                                 up("wlan0", {"192.168.1.5"})},
       std::vector<std::string>{"192.168.1.5", "10.0.0.2", "192.168.56.1"}},
      {"host-only by address",
       std::vector<NetInterface>{up("eth1", {"192.168.56.1"}), up("eth0", {"172.17.0.1"}),
                                 up("eth2", {"10.1.1.1"})},
       std::vector<std::string>{"10.1.1.1", "192.168.56.1", "172.17.0.1"}},
      {"ties keep interface then address order",
       std::vector<NetInterface>{up("b", {"192.168.2.2", "192.168.3.3"}), up("a", {"192.168.1.1"})},
       std::vector<std::string>{"192.168.2.2", "192.168.3.3", "192.168.1.1"}},
      {"down, loopback, link-local and IPv6 left out; mapped IPv4 kept",
       std::vector<NetInterface>{down, lo,
                                 up("eth0", {"fe80::1", "169.254.10.1", "2001:db8::5", "::ffff:10.0.0.7",
                                             "not an address", "::ffff:169.254.1.1"})},
       std::vector<std::string>{"10.0.0.7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalIPv4s(c.ifaces), c.want) << c.name;
}

TEST(DiscoveryReply, JsonShape) {
  EXPECT_EQ(ReplyJSON(std::vector<std::string>{"192.168.1.5", "10.0.0.2"}, "9000"),
            "{\"ips\":[\"192.168.1.5\",\"10.0.0.2\"],\"port\":\"9000\",\"service\":\"larko-note\"}");
  EXPECT_EQ(ReplyJSON(std::vector<std::string>{}, "8080"),
            "{\"ips\":[],\"port\":\"8080\",\"service\":\"larko-note\"}");
  // An unreadable list becomes null, where the empty list above becomes [].
  EXPECT_EQ(ReplyJSON(std::nullopt, "8080"), "{\"ips\":null,\"port\":\"8080\",\"service\":\"larko-note\"}");
}

TEST(DiscoveryProbe, WordTable) {
  struct Case {
    std::string data;
    bool probe;
  };
  // White space is trimmed at both ends, Unicode spaces included, and the rest must match exactly.
  // The last entry has an explicit length of 15, the 14 letters of the word plus a NUL, which does
  // not count as white space.
  const std::vector<Case> cases = {
      {"LARKO-DISCOVER", true},
      {"LARKO-DISCOVER\n", true},
      {"\r\n LARKO-DISCOVER \t\v\f", true},
      {"\xc2\xa0LARKO-DISCOVER\xe3\x80\x80", true},  // no-break and ideographic spaces
      {"\xc2\x85LARKO-DISCOVER\xe2\x80\xa8", true},  // NEL, line separator
      {"larko-discover", false},
      {"LARKO-DISCOVER!", false},
      {"LARKO-DISCOVER\xc2", false},  // a cut character is not white space
      {"LARKO DISCOVER", false},
      {"", false},
      {"   ", false},
      {std::string("LARKO-DISCOVER\0", 15), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProbe(c.data), c.probe) << c.data;
}

// --- the responder in its own network namespace ---

bool WriteFile(const std::string& path, const std::string& data) {
  // There is no O_CREAT because the targets are existing files under /proc.
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  // The kernel wants an ID map in a single write, so a short write counts as failure and is not
  // continued.
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
}

// A new network namespace starts with its loopback interface down, and the probes need it. The
// current flags are read first so that only IFF_UP is added to them; if that read fails, nothing
// is set.
bool BringLoopbackUp() {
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

// Differs from the 0 and 1 that ChildMain otherwise returns, so the parent can tell a skip from a
// result.
constexpr int kSkip = 77;

// Runs in the forked child, inside the new namespaces. Writes "key=value"
// lines to `out`; stderr goes to the log file.
int ChildMain(int out) {
  // Both IDs are read before unshare, because in the new user namespace they show as the overflow
  // ID until the maps are written.
  uid_t uid = getuid();
  gid_t gid = getgid();
  // The new user namespace is what lets an ordinary user create a network namespace and configure
  // it.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return kSkip;
  // Must come before gid_map: the kernel refuses that map from an unprivileged process while
  // setgroups is still allowed.
  WriteFile("/proc/self/setgroups", "deny");
  // Each map covers one ID: for user 1000 the line is "0 1000 1", so root inside is user 1000
  // outside.
  if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n") || !BringLoopbackUp())
    return kSkip;
  std::ostringstream res;
  // Interfaces with addresses, where the ip tool can make them (bridges need
  // no hardware). Created in this order, so listed in this order.
  int made = std::system(
      "ip link add lan0 type bridge && ip addr add 192.168.1.5/24 dev lan0 && ip link set lan0 up && "
      "ip link add wired0 type bridge && ip addr add 10.0.0.2/8 dev wired0 && "
      "ip addr add 169.254.3.3/16 dev wired0 && ip link set wired0 up && "
      "ip link add vboxnet0 type bridge && ip addr add 192.168.56.1/24 dev vboxnet0 && "
      "ip link set vboxnet0 up && "
      "ip link add lan1 type bridge && ip addr add 192.168.2.7/24 dev lan1 && ip link set lan1 up && "
      "ip link add off0 type bridge && ip addr add 192.168.1.99/24 dev off0 2>/dev/null >/dev/null");
  // The commands are chained with &&, so "yes" means the whole chain succeeded. The parent chooses
  // its expected address list by this value.
  res << "interfaces=" << (made == 0 ? "yes" : "no") << "\n";

  // A taken port: logged, and the call returns.
  int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kDiscoveryPort);
  ::bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any);
  // Called on this thread while the blocker holds the port, so the line after it is written only
  // if the call really returns. The blocker is closed before the listener starts, which needs the
  // same port.
  RunResponder(kDiscoveryPort, "9000", SystemInterfaces);
  ::close(blocker);
  res << "bindfail=returned\n";

  // Nothing joins this thread; it ends with the child process.
  std::thread([] { StartDiscoveryListener("9000"); }).detach();

  auto open = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // A receive gives up after 300 ms, which is how a datagram without an answer is noticed.
    timeval tv{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  int s = open();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const std::string& d) {
    ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // A timeout gives no value, whereas an empty datagram would give an empty string. Like send,
  // this captures s by reference, so both use the new socket once s is reassigned.
  auto recv = [&](int flags) -> std::optional<std::string> {
    char buf[2048];
    ssize_t n = ::recv(s, buf, sizeof buf, flags);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  };
  // Wait for the responder: probe until it answers.
  std::optional<std::string> reply;
  // At 300 ms a try this waits about 30 seconds at most, well inside the child's 120 second alarm.
  for (int i = 0; i < 100 && !reply; i++) {
    send("LARKO-DISCOVER");
    reply = recv(0);
  }
  res << "reply=" << (reply ? *reply : "none") << "\n";
  // Returning 0 rather than kSkip makes a silent responder fail the parent's checks instead of
  // skipping the test.
  if (!reply) return 0;
  // Answers to further readiness probes may still come there: use a new socket.
  ::close(s);
  s = open();

  // For each datagram: send it from one socket, then a true probe from a
  // second socket and wait for that reply. Probes are answered in order, so
  // a reply to the datagram has been sent by then.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "LARKO-DISCOVER"},
      {"line-end", "LARKO-DISCOVER\r\n"},
      {"blanks", "   LARKO-DISCOVER  "},
      {"lower", "larko-discover"},
      {"appended", "LARKO-DISCOVER" + std::string(30, ' ') + "x"},
      {"padded-past-64", "LARKO-DISCOVER" + std::string(50, ' ') + "ignored beyond byte 64"},
      {"text-at-64", "LARKO-DISCOVER" + std::string(49, ' ') + "x" + std::string(10, ' ')},
      {"empty", ""},
  };
  int sync = open();
  // The padded cases probe a 64-byte limit. With 14 letters and 50 spaces the first 64 bytes are
  // all word and blanks, so the text behind them does not count. With 49 spaces the x is byte 64
  // itself, still inside, and the datagram is ignored.
  for (const auto& [name, data] : cases) {
    send(data);
    ::sendto(sync, "LARKO-DISCOVER", 14, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[2048];
    bool synced = ::recv(sync, buf, sizeof buf, 0) > 0;
    std::optional<std::string> r = recv(0);
    // "lost" means the second probe got no reply, so silence on the first socket proves nothing;
    // it matches neither expected word and fails the case.
    res << "case." << name << "=" << (!synced ? "lost" : r ? "answered" : "ignored") << "\n";
    if (r && *r != *reply) res << "case." << name << ".reply=" << *r << "\n";
  }
  std::string text = res.str();
  if (::write(out, text.data(), text.size()) < 0) return 1;
  return 0;
}

TEST(DiscoveryResponder, AnswersProbesInsideAPrivateNetworkNamespace) {
  testsupport::TempDir dir;
  const std::string logPath = dir.File("stderr.log");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(logFd, 2);
    ::alarm(120);  // never outlive a stuck test
    // The child leaves through _exit, so the destructors and exit handlers it inherited from the
    // test process do not run twice.
    int rc = ChildMain(p[1]);
    ::_exit(rc);
  }
  ::close(p[1]);
  // The parent has closed its own write end, so reading stops when the child exits. Reading before
  // waitpid also keeps a full pipe from blocking the child.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, such as its own alarm, fails here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "network namespaces are not permitted here";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::map<std::string, std::string> kv;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Only the first equals sign splits the line. A key that was never written later reads as an
    // empty string and so fails its comparison.
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::ifstream logFile(logPath);
  std::string logs((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());

  EXPECT_EQ(kv["bindfail"], "returned");
  // The searched text begins with a space and ends with a newline, so a prefix may stand before
  // the message but nothing may follow it.
  EXPECT_NE(logs.find(" 局域网发现未启用（UDP 9999 占用或权限不足）: listen udp :9999: bind: address already in use\n"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find(" 局域网发现已启用（UDP :9999）\n"), std::string::npos) << logs;

  if (kv["interfaces"] != "yes") std::cerr << "note: no interfaces made (ip tool unavailable); only loopback checked\n";
  // Loopback is never listed; the made interfaces come best first, the
  // interface that is not up and the link-local address not at all.
  const std::string ips = kv["interfaces"] == "yes"
                              ? "[\"192.168.1.5\",\"192.168.2.7\",\"10.0.0.2\",\"192.168.56.1\"]"
                              : "[]";
  // lan0 and lan1 tie at rank 10 and keep their creation order, wired0 follows at 20, and vboxnet0
  // comes last at 90 because of its name.
  EXPECT_EQ(kv["reply"], "{\"ips\":" + ips + ",\"port\":\"9000\",\"service\":\"larko-note\"}");

  const std::map<std::string, std::string> want = {
      {"case.plain", "answered"},    {"case.line-end", "answered"},      {"case.blanks", "answered"},
      {"case.lower", "ignored"},     {"case.appended", "ignored"},       {"case.padded-past-64", "answered"},
      {"case.text-at-64", "ignored"}, {"case.empty", "ignored"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(kv[k], v) << k;
}

}  // namespace
}  // namespace pelnik::discovery
