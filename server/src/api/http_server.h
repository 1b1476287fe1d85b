// The HTTP/1.1 server: Boost.Beast connections on a few I/O threads, each
// request's handler run on a bounded worker pool so blocking work (store
// calls, password hashes) never stalls the I/O threads.
//
// Time-outs: a request header must arrive within 10 s, counted for a
// connection's first request from its start and for later requests from
// their first byte. A body must keep a minimum pace: 2 KiB a second over
// each window of 30 s (or the rest of a smaller body within one window),
// and be in whole within a minute plus its declared length at that rate,
// so a phone uploading a large attachment on a slow line gets through
// while a body that stalls is answered 408 and frees its connection. No
// write or idle time-out.
//
// Bounds against hostile clients: a connection buffers at most
// `readBufferLimit` bytes of lines it has not parsed yet (headers, chunk
// lines, trailers) and closes past it; a body is taken only once `admit`
// has accepted the header, into a buffer whose pages fill as it arrives, and
// the bodies in flight share one server-wide budget (past it: 503 with
// Retry-After); an untrusted peer address (an IPv6 one counted by its /64)
// holds at most `maxConnsPerAddress` connections, and when descriptors run
// short the longest idle connection, else the body stalled the longest,
// makes room for a new client.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"
#include "util/err.h"

namespace pelnik::api {

struct HttpServerOptions {
  int ioThreads = 0;      // 0: one per core, 2 to 8
  // Handlers block (store calls, password hashes waiting at their gate), so
  // the pool is generously sized: a login flood must not starve /healthz.
  int workerThreads = 0;  // 0: eight per core, at least 64
  std::chrono::milliseconds headerTimeout{10000};
  // The pace a request body must keep (see above).
  size_t bodyMinRate = 2048;  // bytes a second
  std::chrono::milliseconds bodyRateWindow{30000};
  std::chrono::milliseconds bodyBaseTime{60000};  // plus the declared length at the minimum rate
  // When descriptors run short, a connection whose body has not moved for
  // this long may be closed to make room.
  std::chrono::milliseconds bodyStall{2000};
  // Requests whose handler never blocks (no store call, no hashing) may run
  // right on the I/O thread, saving two thread hand-offs each: /healthz.
  std::function<bool(std::string_view method, std::string_view path)> runInline;
  // Asked once a request's header is in and a body follows, before any of
  // it is read (and before "100 Continue"): false refuses the request with
  // the reply it wrote, and the connection closes. Empty: every body is taken.
  std::function<bool(Request&, Response&)> admit;
  // Adds headers (CORS) to the replies this layer writes itself (503).
  std::function<void(const Request&, Response&)> decorate;
  // Peers whose connections are not counted per address (reverse proxies).
  std::function<bool(const std::string& peer)> trustedPeer;
  size_t readBufferLimit = 64 * 1024;
  size_t bodyBudget = size_t{512} * 1024 * 1024;  // bytes of request bodies in flight
  size_t maxConnsPerAddress = 256;
  size_t fdReserve = 256;  // descriptors kept free for new clients, files and the store
  size_t maxConnections = 0;  // 0: the descriptor limit less fdReserve
};

// The key a peer's connections are counted under: the address itself, or
// for IPv6 its /64 ("2001:db8::/64").
std::string ConnectionKey(const std::string& peer);

class HttpServer {
 public:
  using BodyLimitFn = std::function<size_t(std::string_view method, std::string_view path)>;

  HttpServer(Handler handler, BodyLimitFn bodyLimit, HttpServerOptions opts = {});
  ~HttpServer();

  // Binds and listens on a Go-style address (":8080", "0.0.0.0:9000",
  // "[::]:8080", "localhost:0"). The error text reads like
  // "listen tcp :8080: bind: address already in use".
  Err Listen(const std::string& addr);
  // The bound port (after Listen).
  int Port() const;
  // Starts accepting and serving on background threads.
  void Start();
  // Stops accepting, closes idle connections and waits up to `limit` for
  // running requests. True when none was left running.
  bool Shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelnik::api
