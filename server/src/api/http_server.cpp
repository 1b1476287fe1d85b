#include <utility>  // before Asio: Boost 1.74's awaitable.hpp misses it

#include "api/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/json.h"
#include "api/upgrade.h"

namespace pelnik::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One connection as the shutdown sees it. Touched only on the connection's
// strand, except `idle`, which the shutdown reads under the server mutex.
struct ConnState {
  tcp::socket* sock = nullptr;
  asio::any_io_executor ex;
  bool idle = true;
};

// Formatted once per second per I/O thread.
std::string HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

// The handler, with any exception turned into 500 "internal".
void RunHandler(const Handler& handler, Request& req, Response& resp) {
  try {
    handler(req, resp);
  } catch (const std::exception&) {
    resp = Response{};
    writeErr(resp, 500, "internal", "服务器内部错误");
  } catch (...) {
    resp = Response{};
    writeErr(resp, 500, "internal", "服务器内部错误");
  }
}

std::string PeerAddress(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Handler handler;
  BodyLimitFn bodyLimit;
  HttpServerOptions opts;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<asio::thread_pool> pool;
  std::vector<std::thread> threads;

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  bool shuttingDown = false;
  std::set<std::shared_ptr<ConnState>> conns;

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Session(tcp::socket socket);

  void SetIdle(const std::shared_ptr<ConnState>& c, bool idle) {
    std::lock_guard<std::mutex> lk(mu);
    if (c->idle == idle) return;
    c->idle = idle;
    active += idle ? -1 : 1;
    if (active == 0) cv.notify_all();
  }
  bool ShuttingDown() {
    std::lock_guard<std::mutex> lk(mu);
    return shuttingDown;
  }
};

asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(asio::make_strand(ioc),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or a transient failure: back off briefly, like
      // any server that must survive an fd storm.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    tcp::no_delay nd(true);
    sock.set_option(nd, ec);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, self->Session(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::Impl::Session(tcp::socket socket) {
  auto self = shared_from_this();
  auto conn = std::make_shared<ConnState>();
  conn->ex = socket.get_executor();
  {
    std::lock_guard<std::mutex> lk(mu);
    if (shuttingDown) co_return;
    conns.insert(conn);
  }
  beast::tcp_stream stream(std::move(socket));
  conn->sock = &stream.socket();
  const std::string remote = PeerAddress(stream.socket());
  beast::flat_buffer buf;
  bool first = true;
  error_code ec;

  for (;;) {
    if (!first && buf.size() == 0) {
      if (ShuttingDown()) break;
      // Idle keep-alive: no deadline until the next request's first byte.
      co_await stream.socket().async_wait(tcp::socket::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    http::request_parser<http::buffer_body> parser;
    parser.body_limit((std::numeric_limits<std::uint64_t>::max)());
    stream.expires_after(opts.headerTimeout);
    co_await http::async_read_header(stream, buf, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    stream.expires_never();
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::bad_method ||
          ec == http::error::bad_target || ec == http::error::bad_version ||
          ec == http::error::bad_field || ec == http::error::bad_value ||
          ec == http::error::bad_line_ending || ec == http::error::bad_content_length ||
          ec == http::error::bad_transfer_encoding) {
        const char* reply =
            ec == http::error::header_limit
                ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"
                : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n400 Bad Request";
        error_code wec;
        co_await asio::async_write(stream.socket(), asio::buffer(reply, std::strlen(reply)),
                                   asio::redirect_error(asio::use_awaitable, wec));
      }
      break;
    }
    first = false;
    SetIdle(conn, false);
    auto& msg = parser.get();

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.remoteAddr = remote;
    const size_t limit = bodyLimit(req.method, req.path);

    // Answer "Expect: 100-continue" before reading a body.
    if (!parser.is_done() && EqualFoldASCII(req.Header("Expect"), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, msg.version()};
      co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }

    bool truncated = false;
    bool bodyFailed = false;
    // A declared length sizes the buffer once (a 50 MiB upload would
    // otherwise be copied again at every doubling); never past the limit.
    if (auto declared = parser.content_length(); declared && !parser.is_done())
      req.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*declared, limit + 1)));
    while (!parser.is_done()) {
      size_t have = req.body.size();
      size_t want = std::min<size_t>(256 * 1024, limit + 1 - have);
      req.body.resize(have + want);
      msg.body().data = req.body.data() + have;
      msg.body().size = want;
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      req.body.resize(have + (want - msg.body().size));
      if (ec) {
        bodyFailed = true;
        break;
      }
      if (req.body.size() > limit) {
        truncated = true;
        req.body.resize(limit);
        break;
      }
    }
    if (bodyFailed) break;
    req.bodyTruncated = truncated;

    Response resp;
    if (opts.runInline && !truncated && opts.runInline(req.method, req.path)) {
      RunHandler(handler, req, resp);
    } else {
      // Watch for the client hanging up while the handler runs, so long
      // operations (a push) can stop and roll back.
      auto watching = std::make_shared<bool>(true);
      if (buf.size() == 0 && !truncated) {
        Ctx ctx = req.ctx;
        tcp::socket* sp = &stream.socket();
        sp->async_wait(tcp::socket::wait_read, [sp, ctx, watching](error_code wec) {
          if (wec || !*watching) return;
          char c;
          ssize_t n = ::recv(sp->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ctx.Cancel();
        });
      }
      co_await asio::co_spawn(
          pool->get_executor(),
          [&]() -> asio::awaitable<void> {
            RunHandler(handler, req, resp);
            co_return;
          },
          asio::use_awaitable);
      *watching = false;
      error_code cec;
      stream.socket().cancel(cec);
    }

    if (resp.upgrade) {
      SetIdle(conn, true);
      {
        std::lock_guard<std::mutex> lk(mu);
        conns.erase(conn);
      }
      conn->sock = nullptr;
      http::request<http::empty_body> up;
      up.base() = msg.base();
      UpgradeSocket us{stream.release_socket(), std::move(up), std::move(buf)};
      resp.upgrade(us);
      co_return;
    }

    const bool head = req.method == "HEAD";
    bool keep = msg.keep_alive() && !resp.close && !truncated && !req.ctx.Cancelled();
    http::response<http::string_body> res;
    res.version(msg.version());
    res.result(static_cast<unsigned>(resp.status));
    for (auto& [k, v] : resp.headers) res.insert(k, v);
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
    if (!resp.body.empty() && res.find(http::field::content_type) == res.end())
      res.set(http::field::content_type, "text/plain; charset=utf-8");
    const bool noBody = resp.status == 204 || resp.status == 304 || resp.status < 200;
    if (noBody) {
      res.erase(http::field::content_length);
    } else if (head) {
      if (res.find(http::field::content_length) == res.end())
        res.content_length(resp.body.size());
    } else {
      res.body() = std::move(resp.body);
      res.content_length(res.body().size());
    }
    if (ShuttingDown()) keep = false;
    res.keep_alive(keep);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    SetIdle(conn, true);
    if (ec || !keep) break;
  }

  SetIdle(conn, true);
  {
    std::lock_guard<std::mutex> lk(mu);
    conns.erase(conn);
  }
  conn->sock = nullptr;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

HttpServer::HttpServer(Handler handler, BodyLimitFn bodyLimit, HttpServerOptions opts)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->bodyLimit = std::move(bodyLimit);
  impl_->opts = opts;
  unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  int workers = opts.workerThreads > 0 ? opts.workerThreads : static_cast<int>(std::max(32u, hw * 4));
  impl_->pool = std::make_unique<asio::thread_pool>(workers);
}

HttpServer::~HttpServer() = default;

Err HttpServer::Listen(const std::string& addr) {
  auto fail = [&](const std::string& what, const error_code& ec) {
    return Err("listen tcp " + addr + ": " + what + LowerFirst(ec.message()));
  };
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return Err("listen tcp " + addr + ": address " + addr + ": missing port in address");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos)
      return Err("listen tcp " + addr + ": address " + addr + ": missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  std::vector<tcp::endpoint> eps;
  error_code ec;
  if (host.empty()) {
    unsigned short p = 0;
    tcp::resolver res(impl_->ioc);
    auto r = res.resolve(tcp::v4(), "0.0.0.0", port.empty() ? "0" : port,
                         tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return fail("lookup: ", ec);
    p = r.begin()->endpoint().port();
    eps.emplace_back(tcp::v6(), p);  // dual-stack, like every-address listeners elsewhere
    eps.emplace_back(tcp::v4(), p);
  } else {
    tcp::resolver res(impl_->ioc);
    auto r = res.resolve(host, port.empty() ? "0" : port, tcp::resolver::passive, ec);
    if (ec) return fail("lookup " + host + ": ", ec);
    for (const auto& e : r) eps.push_back(e.endpoint());
  }
  error_code last;
  for (const auto& ep : eps) {
    tcp::acceptor& a = impl_->acceptor;
    error_code e;
    if (a.is_open()) a.close(e);
    a.open(ep.protocol(), e);
    if (e) {
      last = e;
      continue;
    }
    a.set_option(asio::socket_base::reuse_address(true), e);
    if (ep.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), e);
    a.bind(ep, e);
    if (e) {
      last = e;
      a.close(e);
      // An address in use is final; only a missing IPv6 stack falls back.
      if (last == asio::error::address_in_use) break;
      continue;
    }
    a.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      last = e;
      a.close(e);
      continue;
    }
    return Err();
  }
  return fail("bind: ", last);
}

int HttpServer::Port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::Start() {
  auto impl = impl_;
  impl->work.emplace(impl->ioc.get_executor());
  asio::co_spawn(impl->ioc, impl->AcceptLoop(), asio::detached);
  unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  int n = impl->opts.ioThreads > 0 ? impl->opts.ioThreads : static_cast<int>(std::clamp(hw, 2u, 8u));
  for (int i = 0; i < n; i++) impl->threads.emplace_back([impl] { impl->ioc.run(); });
  for (auto& t : impl->threads) t.detach();
}

bool HttpServer::Shutdown(std::chrono::milliseconds limit) {
  auto impl = impl_;
  asio::post(impl->ioc, [impl] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  std::unique_lock<std::mutex> lk(impl->mu);
  impl->shuttingDown = true;
  for (const auto& c : impl->conns) {
    if (!c->idle) continue;
    asio::post(c->ex, [c] {
      if (c->sock == nullptr) return;
      error_code ec;
      c->sock->cancel(ec);
      c->sock->close(ec);
    });
  }
  return impl->cv.wait_for(lk, limit, [&] { return impl->active == 0; });
}

}  // namespace pelnik::api
