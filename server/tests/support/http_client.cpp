/*
 * Writes HTTP/1.1 requests to a loopback socket and parses the replies by hand. Http opens a
 * connection for one exchange and closes it, while HttpConn keeps its socket and a buffer of bytes
 * read beyond the last reply. Both go through BuildRequest, SendAll and ReadReply, which finds the
 * end of a body by chunks, by length or by the close of the connection. Waits are bounded by a
 * deadline on the steady clock, and failures show as status 0, false or a short result, not as
 * exceptions.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace pelnik::testing {
namespace {

bool IEq(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

int Connect(int port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Set before connecting, so the window the peer sees is small from the start.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  // Small writes go out at once and do not wait for the peer to acknowledge earlier ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

namespace {

// send may take only part of the data, so this loops until all is handed over. MSG_NOSIGNAL turns
// a write to a closed connection into an error; otherwise SIGPIPE would end the test program.
bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads more bytes into buf; false on close, error or time-out.
bool ReadMore(int fd, std::string* buf, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  if (r <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf->append(tmp, static_cast<size_t>(n));
  return true;
}

// A Content-Length given by the caller is kept and none is added. Otherwise a POST, PUT or PATCH
// gets one even for an empty body ("Content-Length: 0"), and other methods only when they have a
// body.
std::string BuildRequest(const HttpCall& c, bool keepAlive) {
  std::string req = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool hasLen = false;
  for (const auto& [k, v] : c.headers) {
    req += k + ": " + v + "\r\n";
    if (IEq(k, "Content-Length")) hasLen = true;
  }
  if (!hasLen && (!c.body.empty() || c.method == "POST" || c.method == "PUT" || c.method == "PATCH"))
    req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
  if (!keepAlive) req += "Connection: close\r\n";
  req += "\r\n";
  // The length above still counts the body when it is held back, so the server is left waiting for
  // it.
  if (c.sendBody) req += c.body;
  return req;
}

// Parses one reply from the front of buf (reading more as needed).
bool ReadReply(int fd, std::string* buf, HttpReply* out, bool headRequest, int timeoutMs) {
  // One deadline covers the whole reply, so a peer that sends a few bytes at a time cannot stretch
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Never below 0, since poll takes a negative time-out as no limit.
    return static_cast<int>(ms < 0 ? 0 : ms);
  };
  size_t hdrEnd;
  for (;;) {
    hdrEnd = buf->find("\r\n\r\n");
    if (hdrEnd != std::string::npos) break;
    if (!ReadMore(fd, buf, left())) return false;
  }
  std::string head = buf->substr(0, hdrEnd);
  // What stays in buf is the start of the body and perhaps of the next reply.
  buf->erase(0, hdrEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long, with the code starting at offset 9.
  if (status.size() < 12) return false;
  out->status = std::atoi(status.c_str() + 9);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      out->headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  if (out->status == 100) {  // interim reply: the real one follows
    HttpReply next;
    // The next reply is read from the same buffer with the time that is left; its headers replace
    // those of the interim one.
    if (!ReadReply(fd, buf, &next, headRequest, left())) return false;
    *out = next;
    return true;
  }
  // These replies have no body even if they carry a Content-Length; reading on would wait for
  // bytes that do not come.
  if (headRequest || out->status == 204 || out->status == 304) return true;
  std::string te = out->Header("Transfer-Encoding");
  if (IEq(te, "chunked")) {
    for (;;) {
      size_t e;
      while ((e = buf->find("\r\n")) == std::string::npos)
        if (!ReadMore(fd, buf, left())) return false;
      // For "5\r\nhello\r\n" n is 5: the loop below waits for 7 bytes, 5 go to the body and 7
      // leave the buffer. strtoul stops at the first non-hex character, so a chunk extension after
      // ';' is ignored.
      size_t n = std::strtoul(buf->substr(0, e).c_str(), nullptr, 16);
      buf->erase(0, e + 2);
      while (buf->size() < n + 2)
        if (!ReadMore(fd, buf, left())) return false;
      out->body += buf->substr(0, n);
      buf->erase(0, n + 2);
      if (n == 0) return true;
    }
  }
  std::string cl = out->Header("Content-Length");
  if (!cl.empty()) {
    size_t n = std::strtoull(cl.c_str(), nullptr, 10);
    while (buf->size() < n)
      if (!ReadMore(fd, buf, left())) return false;
    out->body = buf->substr(0, n);
    buf->erase(0, n);
    return true;
  }
  // With neither chunks nor a length, the body is all that comes until the peer closes or the
  // deadline passes.
  while (ReadMore(fd, buf, left())) {
  }
  out->body = *buf;
  buf->clear();
  return true;
}

}  // namespace

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (IEq(k, name)) return v;
  return "";
}

std::vector<std::string> HttpReply::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (IEq(k, name)) out.push_back(v);
  return out;
}

// The status stays 0 when connecting or sending fails.
HttpReply Http(int port, const HttpCall& call) {
  HttpReply r;
  int fd = Connect(port);
  if (fd < 0) return r;
  std::string buf;
  if (SendAll(fd, BuildRequest(call, false))) {
    if (!ReadReply(fd, &buf, &r, call.method == "HEAD", call.timeoutMs)) r.status = r.status ? r.status : 0;
  }
  ::close(fd);
  return r;
}

HttpReply Get(int port, const std::string& target, const std::string& bearer) {
  HttpCall c;
  c.target = target;
  if (!bearer.empty()) c.headers.emplace_back("Authorization", "Bearer " + bearer);
  return Http(port, c);
}

HttpReply PostJSON(int port, const std::string& target, const std::string& body,
                   const std::string& bearer) {
  HttpCall c;
  c.method = "POST";
  c.target = target;
  c.body = body;
  c.headers.emplace_back("Content-Type", "application/json");
  if (!bearer.empty()) c.headers.emplace_back("Authorization", "Bearer " + bearer);
  return Http(port, c);
}

HttpConn::HttpConn(int port) : fd_(Connect(port)) {}
HttpConn::~HttpConn() {
  if (fd_ >= 0) ::close(fd_);
}

// One exchange at a time: the reply is read before returning, and bytes beyond it wait in pending_
// for the next call. A failed connection or send gives status 0.
HttpReply HttpConn::Do(const HttpCall& call) {
  HttpReply r;
  if (fd_ < 0) return r;
  if (!SendAll(fd_, BuildRequest(call, true))) return r;
  ReadReply(fd_, &pending_, &r, call.method == "HEAD", call.timeoutMs);
  return r;
}

bool HttpConn::SendRaw(const std::string& bytes) { return fd_ >= 0 && SendAll(fd_, bytes); }

std::string HttpConn::ReadAll(int timeoutMs) {
  // Bytes that an earlier Do read past its reply come first.
  std::string out = pending_;
  pending_.clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count());
    // The deadline can pass after the loop's check; the floor of 1 ms keeps the time-out from
    // going negative, which would block for good.
    if (!ReadMore(fd_, &out, ms < 1 ? 1 : ms)) break;
  }
  return out;
}

// Searches before reading, so a marker already in pending_ returns at once. The result may run
// past the marker: the extra bytes are handed out here and not put back for a later call.
std::string HttpConn::ReadUntil(const std::string& marker, int timeoutMs) {
  std::string out = pending_;
  pending_.clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count());
    if (!ReadMore(fd_, &out, ms < 1 ? 1 : ms)) break;
  }
  return out;
}

// Data that arrives meanwhile is thrown away; only an end of stream or a receive error counts as
// closed.
bool HttpConn::WaitClosed(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count());
    if (::poll(&p, 1, ms < 1 ? 1 : ms) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
  return false;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname then tells which one.
  sa.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

}  // namespace pelnik::testing
