/*
 * Answers UDP probes with a JSON description of where the HTTP server can be reached. RunResponder
 * binds the socket and then blocks in a receive loop: each datagram goes through IsProbe, and a
 * match is answered to its sender with ReplyJSON over the addresses from LocalIPv4s. The helpers
 * above them decode UTF-8 by hand so that Unicode white space around the probe word can be trimmed
 * from either end.
 */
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
// The probe word takes 14 bytes, which leaves 50 for white space around it.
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
  // The caller must pass i < s.size(); there is no check for an empty rest.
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
    // Each continuation byte adds six bits: C2 A0 gives 0x02, then 0x02 << 6 | 0x20 = 0xA0, the
    // no-break space.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Smallest code point allowed for each length. C0 A0 would decode to 0x20, a blank, but two
  // bytes must give at least 0x80, so this overlong form is refused, as are surrogates.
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
    // The character must end exactly at e. For the bytes 20 80 the search steps back to the blank,
    // which is one byte long and leaves the stray 80 uncovered, so trimming stops.
    if (!DecodeAt(s, start, &r, &n) || start + n != e || !IsUnicodeSpace(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::string ReplyJSON(const std::optional<std::vector<std::string>>& ips, const std::string& port) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // null says the interfaces could not be listed; an empty array says there was no suitable
  // address.
  j["ips"] = ips ? nlohmann::ordered_json(*ips) : nlohmann::ordered_json(nullptr);
  j["port"] = port;
  j["service"] = "larko-note";
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool IsProbe(std::string_view datagram) { return TrimUnicodeSpace(datagram) == kProbe; }

void RunResponder(int udpPort, const std::string& httpPort, const InterfaceSource& interfaces) {
  const std::string portText = std::to_string(udpPort);
  // Takes the error number as an argument, so errno is read before logging can change it.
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
    // recvfrom overwrites the length with the sender's address size, so it is set afresh for every
    // datagram.
    socklen_t fromLen = sizeof from;
    // A longer datagram is seen through its first 64 bytes only.
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // An empty datagram gives n = 0, which is not an end of stream; like any other non-probe it
    // gets no answer.
    if (!IsProbe(std::string_view(buf, static_cast<size_t>(n)))) continue;
    // The interfaces are read again for each probe, so the reply follows network changes.
    std::string reply = ReplyJSON(LocalIPv4s(interfaces()), httpPort);
    // A reply that cannot be sent is dropped; the asker probes again.
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
  ::close(fd);
}

// Blocks its caller while the responder runs, so it needs a thread of its own.
void StartDiscoveryListener(const std::string& port) { RunResponder(kDiscoveryPort, port, SystemInterfaces); }

}  // namespace pelnik::discovery
