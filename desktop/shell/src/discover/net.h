// Socket helpers of the desktop program's network features: a UDP socket on
// every local IPv4 address, and a TCP connect that gives up after 300 ms.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace larko {

/** "{message} (os error {code})", the form every system error takes in a command's answer. */
std::string os_error_text(int err);

/** A failed socket operation: a system error number, or a fixed error (the time-out). */
struct IoError {
  int code = 0;       // errno, 0 for a fixed error
  std::string fixed;  // e.g. "connection timed out"
  std::string text() const { return code ? os_error_text(code) : fixed; }
};

/** An owned file descriptor, closed when dropped. */
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

template <class T>
using IoResult = std::variant<T, IoError>;

/** A UDP socket bound to 0.0.0.0 with a port the system picks; no option set. */
IoResult<Fd> bind_udp_any();

/** Connects to `addr` (IPv4 or IPv6) within 300 ms; the connected stream, in blocking mode. */
IoResult<Fd> probe_tcp_port(const sockaddr_storage& addr);

/** probe_tcp_port on 127.0.0.1:port; true when something accepted (the stream is closed at once). */
bool probe_server_port(uint16_t port);

/** 127.0.0.1:port as a socket address. */
sockaddr_storage loopback_addr(uint16_t port);

/** An IPv4 socket address as "a.b.c.d". */
std::string ipv4_text(const in_addr& a);

}  // namespace larko
