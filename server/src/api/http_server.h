// The HTTP/1.1 server: Boost.Beast connections on a few I/O threads, each
// request's handler run on a bounded worker pool so blocking work (store
// calls, password hashes) never stalls the I/O threads.
//
// Time-outs: only the request header has one: it must arrive within 10 s,
// counted for a connection's first request from its start and for later
// requests from their first byte. No read, write or idle time-out.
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
  int workerThreads = 0;  // 0: four per core, at least 32
  std::chrono::milliseconds headerTimeout{10000};
  // Requests whose handler never blocks (no store call, no hashing) may run
  // right on the I/O thread, saving two thread hand-offs each: /healthz.
  std::function<bool(std::string_view method, std::string_view path)> runInline;
};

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
