// A small blocking HTTP/1.1 client for tests (POSIX sockets, loopback only).
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace pelnik::testing {

struct HttpReply {
  int status = 0;  // 0: no reply (connection failed or closed)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // case-insensitive, first
  std::vector<std::string> Headers(const std::string& name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool sendBody = true;  // false: send headers only (with the given Content-Length)
  // A deadline for the reply, not a window: a login's password hash can take
  // many seconds on a busy small machine, and a reply normally comes at once.
  int timeoutMs = 120000;
};

// One request on a fresh connection to 127.0.0.1:port ("Connection: close").
HttpReply Http(int port, const HttpCall& call);
// Shorthands.
HttpReply Get(int port, const std::string& target, const std::string& bearer = "");
HttpReply PostJSON(int port, const std::string& target, const std::string& body,
                   const std::string& bearer = "");

// A kept-alive connection for several requests.
class HttpConn {
 public:
  explicit HttpConn(int port);
  ~HttpConn();
  bool ok() const { return fd_ >= 0; }
  HttpReply Do(const HttpCall& call);
  // Raw access for tests of the wire itself.
  bool SendRaw(const std::string& bytes);
  // Reads until the peer closes or timeoutMs pass; returns what came.
  std::string ReadAll(int timeoutMs);
  // Reads until what came holds `marker`, the peer closes, or timeoutMs pass:
  // a wait on a condition, so a slow machine only makes it take longer.
  std::string ReadUntil(const std::string& marker, int timeoutMs = 120000);
  // True when the peer closed the connection within timeoutMs.
  bool WaitClosed(int timeoutMs);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// A socket connected to 127.0.0.1:port, -1 on failure. receiveBuffer > 0
// shrinks its receive buffer first: a reader that makes the server wait.
int Connect(int port, int receiveBuffer = 0);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace pelnik::testing
