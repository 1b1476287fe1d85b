/*
 * Wraps the few socket calls that discovery and port probing need, with failures returned as
 * IoError values instead of thrown. Fd owns each descriptor, so every early return closes the
 * socket. The errno value is copied into the result before that close can change it.
 */
#include "discover/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace larko {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message (possibly a static string).
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// Closes the held descriptor before taking the new one, so fd must not be the one already held.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult<Fd> bind_udp_any() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return IoError{errno, {}};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 asks the system for a free port.
  any.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return IoError{errno, {}};
  return s;
}

IoResult<Fd> probe_tcp_port(const sockaddr_storage& addr) {
  const socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // Non-blocking, so connect returns at once and poll can set the time limit.
  Fd s(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return IoError{errno, {}};
  int rc = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), len);
  // Saved now because the fcntl calls below may overwrite errno.
  int connect_err = rc == 0 ? 0 : errno;
  int flags = ::fcntl(s.get(), F_GETFL);
  // Blocking mode is restored before the outcome is known, so both success paths return the same
  // kind of stream.
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return IoError{errno, {}};
  if (rc == 0) return s;
  if (connect_err != EINPROGRESS) return IoError{connect_err, {}};
  pollfd p{s.get(), POLLOUT, 0};
  int n;
  // A signal restarts the wait with a full 300 ms.
  do n = ::poll(&p, 1, 300);
  while (n < 0 && errno == EINTR);
  if (n < 0) return IoError{errno, {}};
  if (n == 0) return IoError{0, "connection timed out"};
  // On Linux a refused connect also shows as writable (with POLLERR), so the
  // outcome is always read from the socket's pending error.
  int pending = 0;
  socklen_t plen = sizeof pending;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &pending, &plen) != 0) return IoError{errno, {}};
  if (pending != 0) return IoError{pending, {}};
  return s;
}

sockaddr_storage loopback_addr(uint16_t port) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}

bool probe_server_port(uint16_t port) {
  // A refusal, a time-out and a local socket error all give false.
  auto r = probe_tcp_port(loopback_addr(port));
  return std::holds_alternative<Fd>(r);  // a stream is closed as it goes out of scope
}

std::string ipv4_text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace larko
