#include <utility>  // before Asio: Boost 1.74's awaitable.hpp misses it

#include "api/http_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/json.h"
#include "api/upgrade.h"
#include "util/bufpool.h"

namespace pelnik::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One connection as the shutdown and the descriptor reserve see it. Touched
// only on the connection's strand, except `idle`, `idleSince` and
// `inBody`, which are read and written under the server mutex, and
// `lastBodyByte`, which the admission reads without it.
struct ConnState {
  tcp::socket* sock = nullptr;
  asio::any_io_executor ex;
  bool idle = true;
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  bool inBody = false;  // reading a request body
  std::atomic<int64_t> lastBodyByte{0};  // steady-clock nanoseconds of the body's last progress
  std::string peerKey;  // "" when not counted per address
  // Set while a body loop reads the request body: stops that read. Set,
  // cleared and called (by Drop) only on the connection's loop, which one
  // thread runs, so it needs no lock; what it owns of the lent socket is
  // its own reference.
  std::function<void()> stopBody;
};

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Formatted once per second per I/O thread.
const std::string& HttpDate() {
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

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  out.append(buf, static_cast<size_t>(n));
}

bool HasHeader(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (EqualFoldASCII(k, name)) return true;
  return false;
}

// Statuses whose replies never carry a body.
bool NoBodyStatus(int status) { return status == 204 || status == 304 || status < 200; }

// The size of a reply's body, in memory or streamed.
uint64_t BodySize(const Response& r) { return r.stream ? r.stream->size : r.body.size(); }

// Piece [off, off + n) of a streamed body into *piece, whose last buffer
// goes back to the pool first; false when the stream cannot give it.
bool ReadPiece(const BodyStream& stream, uint64_t off, size_t n, std::string* piece) {
  GiveBuffer(std::move(*piece));
  piece->clear();
  return stream.read(off, n, piece) && piece->size() == n;
}

// The status line and header block of a reply, written by hand: small
// replies are the common case, and a field container of their own per
// reply cost more than the handler. A small body goes into the same buffer,
// so most replies leave in one write.
std::string SerializeHead(const Response& resp, unsigned version, bool keep, bool head,
                          uint64_t bodySize, bool sendsBody) {
  std::string out;
  out.reserve(160 + resp.headers.size() * 48 + (sendsBody && bodySize <= 16384 ? bodySize : 0));
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendNumber(out, static_cast<unsigned>(resp.status));
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(resp.status));
  out += "\r\n";
  bool hasDate = false, hasType = false, hasLength = false;
  const bool noBody = NoBodyStatus(resp.status);
  for (const auto& [k, v] : resp.headers) {
    if (EqualFoldASCII(k, "Content-Length")) {
      // Ours is computed below; a HEAD reply keeps the handler's.
      if (!head || noBody) continue;
      hasLength = true;
    } else if (EqualFoldASCII(k, "Connection") || EqualFoldASCII(k, "Transfer-Encoding")) {
      continue;
    } else if (EqualFoldASCII(k, "Date")) {
      hasDate = true;
    } else if (EqualFoldASCII(k, "Content-Type")) {
      hasType = true;
    }
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  if (!hasType && bodySize > 0 && !resp.stream) out += "Content-Type: text/plain; charset=utf-8\r\n";
  if (!noBody && !hasLength) {
    out += "Content-Length: ";
    AppendNumber(out, bodySize);
    out += "\r\n";
  }
  // HTTP/1.1 keeps alive unless told; 1.0 closes unless told.
  if (version == 10) {
    if (keep) out += "Connection: keep-alive\r\n";
  } else if (!keep) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  return out;
}

// Bytes of request bodies held server-wide.
class BodyBudget {
 public:
  explicit BodyBudget(size_t cap) : cap_(cap) {}
  bool Take(size_t n) {
    size_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (cur + n > cap_) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const size_t cap_;
  std::atomic<size_t> used_{0};
};

// What one request holds of the budget, given back when it ends.
struct BudgetHold {
  BodyBudget* budget;
  size_t held = 0;
  ~BudgetHold() {
    if (held) budget->Give(held);
  }
};

// The deadline of one request header, on the connection's strand: when it
// passes before the header is in, the socket's operations are cancelled.
// Disarming bumps the generation, so a wait that already completed can
// never act on a later request.
struct Deadline {
  asio::steady_timer timer;
  uint64_t gen = 0;
  bool fired = false;
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
};

void Arm(const std::shared_ptr<Deadline>& d, tcp::socket* sock, std::chrono::milliseconds after) {
  uint64_t gen = ++d->gen;
  d->fired = false;
  d->timer.expires_after(after);
  d->timer.async_wait([d, sock, gen](error_code ec) {
    if (ec || d->gen != gen) return;
    d->fired = true;
    error_code cec;
    sock->cancel(cec);
  });
}

void Disarm(const std::shared_ptr<Deadline>& d) {
  ++d->gen;
  d->timer.cancel();
}

// The pace of one request body, on the connection's strand. Every window
// the body must have grown by the minimum rate times the window (or by all
// that is left of a smaller declared length), and all of it must be in by
// the total time; otherwise the socket's operations are cancelled.
struct BodyPace {
  asio::steady_timer timer;
  uint64_t gen = 0;
  bool fired = false;
  uint64_t got = 0;          // body bytes so far
  uint64_t atWindow = 0;     // body bytes when the window began
  std::optional<uint64_t> declared;
  std::chrono::steady_clock::time_point endBy;
  explicit BodyPace(const asio::any_io_executor& ex) : timer(ex) {}
};

void WatchBody(const std::shared_ptr<BodyPace>& p, tcp::socket* sock, std::chrono::milliseconds window,
               uint64_t perWindow) {
  uint64_t gen = p->gen;
  p->atWindow = p->got;
  p->timer.expires_after(std::min<std::chrono::steady_clock::duration>(
      window, std::max<std::chrono::steady_clock::duration>(p->endBy - std::chrono::steady_clock::now(),
                                                            std::chrono::milliseconds(1))));
  p->timer.async_wait([p, sock, gen, window, perWindow](error_code ec) {
    if (ec || p->gen != gen) return;
    uint64_t need = perWindow;
    if (p->declared) need = std::min(need, *p->declared > p->atWindow ? *p->declared - p->atWindow : 0);
    if (p->got - p->atWindow < need || std::chrono::steady_clock::now() >= p->endBy) {
      p->fired = true;
      error_code cec;
      sock->cancel(cec);
      return;
    }
    WatchBody(p, sock, window, perWindow);
  });
}

void StopWatching(const std::shared_ptr<BodyPace>& p) {
  ++p->gen;
  p->timer.cancel();
}

// A large reply as the worker that made it sends it: as many bytes as the
// socket takes at once, while they are still in that core's cache (a blob
// read and then written from another thread costs a second trip through
// memory). The connection writes whatever is left.
struct WorkerSend {
  static constexpr size_t kMinBody = 16384;  // smaller replies leave in one write anyway
  static constexpr size_t kPiece = 256 * 1024;
  bool tried = false;
  bool failed = false;  // the peer is gone: close
  bool keep = false;    // what the head it sent says
  std::string head;
  size_t headSent = 0;
  size_t bodySent = 0;  // of an in-memory body
  uint64_t streamAt = 0;  // of a stream: where the next piece starts
  std::string piece;      // of a stream: the piece the socket did not take whole
  size_t pieceSent = 0;

  // Sends without blocking; false when the socket took less than all.
  bool Send(int fd, std::string_view a, std::string_view b, size_t* sentA, size_t* sentB) {
    while (*sentA < a.size() || *sentB < b.size()) {
      iovec iov[2] = {{const_cast<char*>(a.data()) + *sentA, a.size() - *sentA},
                      {const_cast<char*>(b.data()) + *sentB, b.size() - *sentB}};
      msghdr mh{};
      mh.msg_iov = iov[0].iov_len ? iov : iov + 1;
      mh.msg_iovlen = iov[0].iov_len ? 2 : 1;
      ssize_t n = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
        return false;
      }
      size_t fromA = std::min(static_cast<size_t>(n), a.size() - *sentA);
      *sentA += fromA;
      *sentB += static_cast<size_t>(n) - fromA;
    }
    return true;
  }

  void Run(int fd, const Response& resp, unsigned version, bool keepAlive) {
    const uint64_t size = BodySize(resp);
    tried = true;
    keep = keepAlive;
    head = SerializeHead(resp, version, keep, false, size, true);
    if (!resp.stream) {
      Send(fd, head, resp.body, &headSent, &bodySent);
      return;
    }
    size_t none = 0;
    if (!Send(fd, head, {}, &headSent, &none)) return;
    while (streamAt < size) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size - streamAt, kPiece));
      if (!ReadPiece(*resp.stream, streamAt, n, &piece)) {
        failed = true;
        return;
      }
      streamAt += n;
      pieceSent = 0;
      size_t noHead = 0;
      if (!Send(fd, {}, piece, &noHead, &pieceSent)) return;
    }
    GiveBuffer(std::move(piece));
    piece.clear();
    pieceSent = 0;
  }
};

// The most a request body's buffer grows by per step (and so the largest
// read of its bytes).
constexpr size_t kBodyPiece = 1024 * 1024;

// Bodies with at least this much left to read are read on a body loop.
constexpr size_t kBodyLoopMin = 256 * 1024;

// A body of declared length as it is read straight into its buffer.
struct DirectBody {
  std::string* body;
  size_t keep;  // bytes to read
  BodyBudget* budget;
  BudgetHold* hold;
  ConnState* conn;
  size_t filled = 0;
  bool overBudget = false;
  bool stalled = false;
  bool failed = false;

  // Room after `filled` for the `ready` bytes at hand (16 KiB at least, at
  // most kBodyPiece): zeroed once and then filled, over as many reads as it
  // takes. A body holds of the budget little more than what has come.
  // False when the budget has none.
  bool Room(size_t ready) {
    if (body->size() > filled) return true;
    // Address space for the whole body, so the buffer never moves as it
    // grows; pages come only as they are written.
    if (body->capacity() < keep) body->reserve(keep);
    const size_t n = std::min(keep - filled, std::clamp<size_t>(ready, 16 * 1024, kBodyPiece));
    if (!budget->Take(n)) {
      overBudget = true;
      return false;
    }
    hold->held += n;
    body->resize(filled + n);
    return true;
  }
  void Got(size_t n, BodyPace& pace) {
    filled += n;
    pace.got += n;
    conn->lastBodyByte.store(SteadyNanos(), std::memory_order_relaxed);
  }
  // Gives back the room not filled.
  void Finish() {
    if (body->size() <= filled) return;
    budget->Give(body->size() - filled);
    hold->held -= body->size() - filled;
    body->resize(filled);
  }
};

// Reads the rest of a body from `sock`, whose loop this runs on.
asio::awaitable<void> ReadDirect(tcp::socket& sock, BodyPace& pace, DirectBody& d) {
  while (d.filled < d.keep) {
    error_code ec;
    if (!d.Room(sock.available(ec))) co_return;
    size_t got = co_await sock.async_read_some(asio::buffer(d.body->data() + d.filled, d.body->size() - d.filled),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Cut off for falling behind the pace: the client is told why.
      if (pace.fired)
        d.stalled = true;
      else
        d.failed = true;
      co_return;
    }
    d.Got(got, pace);
  }
}

// A connection's socket as a body loop reads it (a second descriptor).
struct LentSocket {
  tcp::socket sock;
  bool done = false;  // on the body loop: the read is over
  explicit LentSocket(asio::io_context& loop) : sock(loop) {}
};

constexpr const char* kBusyBody = "{\"code\":\"busy\",\"message\":\"服务器繁忙，请稍后再试\"}\n";

}  // namespace

std::string ConnectionKey(const std::string& peer) {
  error_code ec;
  auto addr = asio::ip::make_address(peer, ec);
  if (ec || !addr.is_v6()) return peer;
  // One IPv6 host is handed a whole /64: counted by address, it could open
  // connections without end.
  auto bytes = addr.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Handler handler;
  BodyLimitFn bodyLimit;
  HttpServerOptions opts;
  // One event loop per I/O thread, each connection on one of them: no
  // scheduler lock or strand shared between threads on the request path.
  // The first also runs the acceptor.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> extraLoops;
  std::vector<asio::io_context*> loops;
  size_t nextLoop = 0;
  // Loops that read large request bodies, apart from those that serve
  // requests: a 50 MiB upload keeps a thread busy for a while, and a health
  // check or a pull on the same loop waited behind each piece of it.
  std::vector<std::unique_ptr<asio::io_context>> bodyLoops;
  size_t nextBodyLoop = 0;  // under mu
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<asio::thread_pool> pool;
  std::vector<std::thread> threads;
  std::unique_ptr<BodyBudget> budget;
  size_t maxConns = 0;

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  bool shuttingDown = false;
  std::set<std::shared_ptr<ConnState>> conns;
  std::unordered_map<std::string, size_t> perPeer;

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Session(tcp::socket socket);

  void SetIdle(const std::shared_ptr<ConnState>& c, bool idle) {
    std::lock_guard<std::mutex> lk(mu);
    if (c->idle == idle) return;
    c->idle = idle;
    if (idle) c->idleSince = std::chrono::steady_clock::now();
    active += idle ? -1 : 1;
    if (active == 0) cv.notify_all();
  }
  bool ShuttingDown() {
    std::lock_guard<std::mutex> lk(mu);
    return shuttingDown;
  }
  void SetInBody(const std::shared_ptr<ConnState>& c, bool inBody) {
    std::lock_guard<std::mutex> lk(mu);
    c->inBody = inBody;
  }
  // Registers a new connection. False when it must be refused: shutting
  // down, its address holds too many, or no descriptor can be freed.
  bool Admit(const std::shared_ptr<ConnState>& c) {
    std::lock_guard<std::mutex> lk(mu);
    if (shuttingDown) return false;
    if (!c->peerKey.empty() && perPeer[c->peerKey] >= opts.maxConnsPerAddress) return false;
    if (conns.size() >= maxConns) {
      // Descriptors run short: the connection idle the longest makes room,
      // so a crowd of idle sockets can never lock new clients out; failing
      // that, the one whose body has stalled the longest, so a crowd of
      // bodies that never come cannot either.
      std::shared_ptr<ConnState> oldest;
      for (const auto& o : conns)
        if (o->idle && o->sock != nullptr && (!oldest || o->idleSince < oldest->idleSince)) oldest = o;
      if (!oldest) {
        const int64_t stalledBefore =
            SteadyNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(opts.bodyStall).count();
        int64_t oldestByte = 0;
        for (const auto& o : conns) {
          if (!o->inBody || o->sock == nullptr) continue;
          const int64_t last = o->lastBodyByte.load(std::memory_order_relaxed);
          if (last <= stalledBefore && (!oldest || last < oldestByte)) {
            oldest = o;
            oldestByte = last;
          }
        }
      }
      if (!oldest) return false;
      Drop(oldest);
    }
    conns.insert(c);
    if (!c->peerKey.empty()) perPeer[c->peerKey]++;
    return true;
  }
  // Forgets a connection (mu held).
  void Forget(const std::shared_ptr<ConnState>& c) {
    if (conns.erase(c) == 0) return;
    if (!c->peerKey.empty()) {
      auto it = perPeer.find(c->peerKey);
      if (it != perPeer.end() && --it->second == 0) perPeer.erase(it);
    }
  }
  // Closes an idle or stalled connection from outside its strand (mu held).
  void Drop(const std::shared_ptr<ConnState>& c) {
    Forget(c);
    asio::post(c->ex, [c] {
      if (c->stopBody) {
        c->stopBody();
        return;
      }
      if (c->sock == nullptr) return;
      error_code ec;
      c->sock->cancel(ec);
      c->sock->close(ec);
    });
  }
};

asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    error_code ec;
    asio::io_context* loop = loops[nextLoop++ % loops.size()];
    tcp::socket sock = co_await acceptor.async_accept(*loop,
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
  const std::string remote = PeerAddress(socket);
  if (opts.trustedPeer && !opts.trustedPeer(remote)) conn->peerKey = ConnectionKey(remote);
  error_code ec;
  if (!Admit(conn)) {
    static constexpr std::string_view kRefused =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Retry-After: 5\r\nContent-Length: 24\r\nConnection: close\r\n\r\n503 too many connections";
    socket.non_blocking(true, ec);
    ::send(socket.native_handle(), kRefused.data(), kRefused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    socket.close(ec);
    co_return;
  }
  tcp::socket& sock = socket;
  conn->sock = &sock;
  // Unparsed bytes (a header, a chunk-size line, a trailer) never grow past
  // the limit: a line that does not end there closes the connection.
  beast::flat_buffer buf(opts.readBufferLimit);
  auto deadline = std::make_shared<Deadline>(sock.get_executor());
  bool first = true;

  for (;;) {
    if (!first && buf.size() == 0) {
      if (ShuttingDown()) break;
      // Idle keep-alive: no deadline until the next request's first byte.
      // The wait is a read of that byte into the (small) buffer: a bare
      // readiness wait can end with nothing to read, an edge left over from
      // bytes already taken (then the deadline started on a request that had
      // not begun), or miss bytes that came before it began.
      buf.shrink_to_fit();
      size_t n = co_await sock.async_read_some(buf.prepare(512), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buf.commit(n);
    }
    http::request_parser<http::buffer_body> parser;
    parser.body_limit((std::numeric_limits<std::uint64_t>::max)());
    Arm(deadline, &sock, opts.headerTimeout);
    co_await http::async_read_header(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    Disarm(deadline);
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::bad_method ||
          ec == http::error::bad_target || ec == http::error::bad_version ||
          ec == http::error::bad_field || ec == http::error::bad_value ||
          ec == http::error::bad_line_ending || ec == http::error::bad_content_length ||
          ec == http::error::bad_transfer_encoding || ec == http::error::buffer_overflow) {
        const char* reply =
            ec == http::error::header_limit || ec == http::error::buffer_overflow
                ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"
                : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n400 Bad Request";
        error_code wec;
        co_await asio::async_write(sock, asio::buffer(reply, std::strlen(reply)),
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
    req.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.remoteAddr = remote;

    // Nothing of a body is taken before the header is accepted: a refused
    // request (no valid token) is answered and the connection closed.
    bool refused = false;
    Response early;
    if (!parser.is_done() && opts.admit && !opts.admit(req, early)) refused = true;

    const size_t limit = refused ? 0 : bodyLimit(req.method, req.path);
    // Answer "Expect: 100-continue" before reading a body.
    if (!refused && !parser.is_done() && EqualFoldASCII(req.Header("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(sock, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }

    bool truncated = false;
    bool bodyFailed = false;
    bool overBudget = false;
    bool stalled = false;  // the body fell behind its pace
    BudgetHold hold{budget.get()};
    // A body of declared length is read straight into its buffer in large
    // pieces; others (chunked) are parsed from the connection's buffer. Either
    // way the buffer's pages are filled only as bytes arrive.
    const bool direct = !refused && !parser.is_done() && !parser.chunked() && parser.content_length();
    parser.eager(true);
    bool needInput = buf.size() == 0;
    std::shared_ptr<BodyPace> pace;
    if (!refused && !parser.is_done()) {
      pace = std::make_shared<BodyPace>(sock.get_executor());
      if (auto len = parser.content_length()) pace->declared = *len;
      const uint64_t rate = std::max<uint64_t>(1, opts.bodyMinRate);
      const uint64_t expect = std::min<uint64_t>(pace->declared.value_or(limit), limit);
      pace->endBy = std::chrono::steady_clock::now() + opts.bodyBaseTime +
                    std::chrono::seconds(expect / rate);
      const uint64_t perWindow =
          std::max<uint64_t>(1, rate * static_cast<uint64_t>(opts.bodyRateWindow.count()) / 1000);
      conn->lastBodyByte.store(SteadyNanos(), std::memory_order_relaxed);
      SetInBody(conn, true);
      WatchBody(pace, &sock, opts.bodyRateWindow, perWindow);
    }
    if (direct) {
      // Read into a buffer that never moves as it grows (at most one past
      // the limit, to tell an oversize body): a 50 MiB upload was copied
      // over and over on the I/O thread.
      DirectBody d{&req.body, static_cast<size_t>(std::min<uint64_t>(*parser.content_length(), uint64_t{limit} + 1)),
                   budget.get(), &hold, conn.get()};
      if (buf.size() == 0) {
        // The first bytes come into the connection's buffer: a client that
        // sends a header and nothing more holds no body buffer.
        size_t n = co_await sock.async_read_some(buf.prepare(16384), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
          buf.commit(n);
        } else if (pace->fired) {
          d.stalled = true;
          ec = {};
        } else {
          d.failed = true;
        }
      }
      while (buf.size() > 0 && d.filled < d.keep && d.Room(buf.size())) {  // what came in with the header
        const size_t n = std::min(buf.size(), req.body.size() - d.filled);
        std::memcpy(req.body.data() + d.filled, buf.data().data(), n);
        buf.consume(n);
        d.Got(n, *pace);
      }
      if (d.failed || d.stalled) {
        // Nothing more to read.
      } else if (!d.overBudget && d.keep - d.filled >= kBodyLoopMin && !bodyLoops.empty()) {
        // A large body is read on a body loop, and the request goes on
        // here once it is in.
        asio::io_context* loop;
        {
          std::lock_guard<std::mutex> lk(mu);
          loop = bodyLoops[nextBodyLoop++ % bodyLoops.size()].get();
        }
        StopWatching(pace);
        auto lent = std::make_shared<LentSocket>(*loop);
        error_code lec;
        const auto protocol = sock.local_endpoint(lec).protocol();
        // The body loop reads through a second descriptor of the same
        // socket, closed when the body is in; this loop's stays as it was.
        const int fd = lec ? -1 : ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) lent->sock.assign(protocol, fd, lec);
        if (fd < 0 || lec) {
          if (fd >= 0 && !lent->sock.is_open()) ::close(fd);
          d.failed = true;
        } else {
          conn->stopBody = [lent] {
            asio::post(lent->sock.get_executor(), [lent] {
              if (lent->done) return;
              error_code e;
              lent->sock.cancel(e);
              lent->sock.close(e);
            });
          };
          const uint64_t rate = std::max<uint64_t>(1, opts.bodyMinRate);
          const uint64_t perWindow =
              std::max<uint64_t>(1, rate * static_cast<uint64_t>(opts.bodyRateWindow.count()) / 1000);
          const auto window = opts.bodyRateWindow;
          bool dropped = false;
          // The read captures by reference only: all it uses outlives it here
          // (this coroutine waits for it, and `lent` holds the socket). GCC 12
          // destroys a lambda temporary in a co_await expression twice: a
          // shared_ptr captured by value there gave back one count too many,
          // and the lent socket was freed while this session still held it.
          LentSocket& ls = *lent;
          const BodyPace& outer = *pace;
          co_await asio::co_spawn(
              loop->get_executor(),
              [&]() -> asio::awaitable<void> {
                auto p = std::make_shared<BodyPace>(ls.sock.get_executor());
                p->got = outer.got;
                p->declared = outer.declared;
                p->endBy = outer.endBy;
                WatchBody(p, &ls.sock, window, perWindow);
                co_await ReadDirect(ls.sock, *p, d);
                StopWatching(p);
                ls.done = true;
                dropped = !ls.sock.is_open();
                error_code e;
                ls.sock.close(e);
              },
              asio::use_awaitable);
          conn->stopBody = nullptr;
          // Dropped meanwhile (descriptors ran short): close this side too.
          if (dropped) d.failed = true;
        }
      } else if (!d.overBudget && d.filled < d.keep) {
        co_await ReadDirect(sock, *pace, d);
      }
      d.Finish();
      overBudget = d.overBudget;
      stalled = d.stalled;
      bodyFailed = d.failed;
      if (!bodyFailed && !overBudget && !stalled && req.body.size() > limit) {
        truncated = true;
        req.body.resize(limit);
      }
    }
    while (!direct && !refused && !parser.is_done()) {
      if (needInput) {
        size_t space = buf.max_size() - buf.size();
        if (space == 0) {  // a chunk-size or trailer line longer than the cap
          bodyFailed = true;
          break;
        }
        size_t n = co_await sock.async_read_some(buf.prepare(std::min<size_t>(space, 16384)),
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          // Cut off for falling behind the pace: the client is told why.
          if (pace && pace->fired) {
            stalled = true;
            ec = {};
          } else {
            bodyFailed = true;
          }
          break;
        }
        buf.commit(n);
      }
      const size_t have = req.body.size();
      // No more body bytes can come out of this round than are buffered.
      const size_t want = std::max<size_t>(1, std::min<size_t>({buf.size(), 256 * 1024, limit + 1 - have}));
      if (!budget->Take(want)) {
        overBudget = true;
        break;
      }
      hold.held += want;
      req.body.resize(have + want);
      msg.body().data = req.body.data() + have;
      msg.body().size = want;
      error_code pec;
      size_t used = parser.put(buf.data(), pec);
      buf.consume(used);
      const size_t got = want - msg.body().size;
      req.body.resize(have + got);
      budget->Give(want - got);
      hold.held -= want - got;
      if (pec == http::error::need_more) {
        needInput = true;
      } else if (pec == http::error::need_buffer || !pec) {
        needInput = buf.size() == 0 || (used == 0 && got == 0);
      } else {
        bodyFailed = true;  // a malformed chunk: nothing sensible to answer
        break;
      }
      if (got > 0) {
        pace->got += got;
        conn->lastBodyByte.store(SteadyNanos(), std::memory_order_relaxed);
      }
      if (req.body.size() > limit) {
        truncated = true;
        req.body.resize(limit);
        break;
      }
    }
    if (pace) {
      StopWatching(pace);
      SetInBody(conn, false);
    }
    if (bodyFailed) break;
    req.bodyTruncated = truncated;

    Response resp;
    WorkerSend workerSend;
    if (refused) {
      resp = std::move(early);
      resp.close = true;
    } else if (overBudget) {
      // Too many bodies in flight server-wide: come back later.
      if (opts.decorate) opts.decorate(req, resp);
      resp.status = 503;
      resp.Set("Content-Type", "application/json; charset=utf-8");
      resp.Set("Retry-After", "5");
      resp.body = kBusyBody;
      resp.close = true;
    } else if (stalled) {
      if (opts.decorate) opts.decorate(req, resp);
      writeErr(resp, 408, "request_timeout", "请求体发送太慢，连接已关闭");
      resp.close = true;
    } else if (opts.runInline && !truncated && opts.runInline(req.method, req.path)) {
      RunHandler(handler, req, resp);
    } else {
      // Watch for the client hanging up while the handler runs, so long
      // operations (a push) can stop and roll back.
      auto watching = std::make_shared<bool>(true);
      if (buf.size() == 0 && !truncated) {
        Ctx ctx = req.ctx;
        tcp::socket* sp = &sock;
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
            if (!resp.upgrade && !NoBodyStatus(resp.status) && req.method != "HEAD" &&
                BodySize(resp) > WorkerSend::kMinBody) {
              bool k = msg.keep_alive() && !resp.close && !req.ctx.Cancelled() && !ShuttingDown();
              workerSend.Run(sock.native_handle(), resp, msg.version(), k);
            }
            co_return;
          },
          asio::use_awaitable);
      *watching = false;
      error_code cec;
      sock.cancel(cec);
    }
    // The body is done with: its share of the budget goes back now.
    req.body = std::string();
    if (hold.held) {
      budget->Give(hold.held);
      hold.held = 0;
    }

    if (resp.upgrade) {
      SetIdle(conn, true);
      {
        std::lock_guard<std::mutex> lk(mu);
        Forget(conn);
      }
      conn->sock = nullptr;
      http::request<http::empty_body> up;
      up.base() = msg.base();
      UpgradeSocket us{std::move(sock), std::move(up), std::move(buf)};
      resp.upgrade(us);
      co_return;
    }

    const bool head = req.method == "HEAD";
    bool keep = msg.keep_alive() && !resp.close && !truncated && !req.ctx.Cancelled() && !overBudget;
    if (ShuttingDown()) keep = false;
    const uint64_t bodySize = BodySize(resp);
    const bool sendsBody = !NoBodyStatus(resp.status) && !head;
    uint64_t streamAt = 0;
    if (workerSend.tried) {
      // The worker sent the head and what the socket took of the body.
      if (workerSend.failed) break;
      keep = keep && workerSend.keep;
      const std::string_view rest = resp.stream ? std::string_view(workerSend.piece) : std::string_view(resp.body);
      const size_t restSent = resp.stream ? workerSend.pieceSent : workerSend.bodySent;
      std::array<asio::const_buffer, 2> bufs{
          asio::buffer(workerSend.head.data() + workerSend.headSent, workerSend.head.size() - workerSend.headSent),
          asio::buffer(rest.data() + restSent, rest.size() - restSent)};
      co_await asio::async_write(sock, bufs, asio::redirect_error(asio::use_awaitable, ec));
      GiveBuffer(std::move(resp.stream ? workerSend.piece : resp.body));
      streamAt = workerSend.streamAt;
    } else {
      std::string out = SerializeHead(resp, msg.version(), keep, head, bodySize, sendsBody);
      if (sendsBody && !resp.stream && resp.body.size() <= 16384) {
        out += resp.body;
        co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      } else if (sendsBody && !resp.stream) {
        std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(resp.body)};
        co_await asio::async_write(sock, bufs, asio::redirect_error(asio::use_awaitable, ec));
        // A large body (a blob) leaves its buffer for the next one.
        GiveBuffer(std::move(resp.body));
      } else {
        co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    if (!ec && sendsBody && resp.stream && streamAt < bodySize) {
      // One piece at a time, read on the worker pool as the client takes
      // the last one: a stalled reader holds one piece.
      std::string piece;
      for (uint64_t off = streamAt; off < bodySize && !ec;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(bodySize - off, WorkerSend::kPiece));
        bool ok = false;
        co_await asio::co_spawn(
            pool->get_executor(),
            [&]() -> asio::awaitable<void> {
              ok = ReadPiece(*resp.stream, off, n, &piece);
              co_return;
            },
            asio::use_awaitable);
        if (!ok) {
          keep = false;
          ec = asio::error::broken_pipe;  // cannot finish the reply: close mid-body
          break;
        }
        co_await asio::async_write(sock, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        off += n;
      }
      GiveBuffer(std::move(piece));
    }
    SetIdle(conn, true);
    if (!ec && (refused || overBudget || truncated || stalled)) {
      // The client may still be sending the body we refused: read and drop
      // a bounded amount for a moment before closing, so the reply is not
      // lost to a reset.
      error_code lec;
      sock.shutdown(tcp::socket::shutdown_send, lec);
      std::string scratch(16384, '\0');
      Arm(deadline, &sock, std::chrono::milliseconds(2000));
      for (size_t drained = 0; drained < 1024 * 1024;) {
        size_t n = co_await sock.async_read_some(asio::buffer(scratch),
                                                 asio::redirect_error(asio::use_awaitable, lec));
        if (lec) break;
        drained += n;
      }
      Disarm(deadline);
      break;
    }
    if (ec || !keep) break;
  }

  SetIdle(conn, true);
  {
    std::lock_guard<std::mutex> lk(mu);
    Forget(conn);
  }
  conn->sock = nullptr;
  Disarm(deadline);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

HttpServer::HttpServer(Handler handler, BodyLimitFn bodyLimit, HttpServerOptions opts)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->bodyLimit = std::move(bodyLimit);
  impl_->opts = opts;
  unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  int workers = opts.workerThreads > 0 ? opts.workerThreads : static_cast<int>(std::max(64u, hw * 8));
  impl_->pool = std::make_unique<asio::thread_pool>(workers);
  impl_->budget = std::make_unique<BodyBudget>(opts.bodyBudget);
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
  rlimit rl{};
  size_t fds = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
  impl->maxConns = fds > impl->opts.fdReserve + 64 ? fds - impl->opts.fdReserve : 64;
  if (impl->opts.maxConnections > 0) impl->maxConns = impl->opts.maxConnections;
  impl->loops.push_back(&impl->ioc);
  unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  int n = impl->opts.ioThreads > 0 ? impl->opts.ioThreads : static_cast<int>(std::clamp(hw, 2u, 8u));
  for (int i = 1; i < n; i++) {
    impl->extraLoops.push_back(std::make_unique<asio::io_context>(1));
    impl->loops.push_back(impl->extraLoops.back().get());
  }
  for (int i = 0; i < n; i++) impl->bodyLoops.push_back(std::make_unique<asio::io_context>(1));
  for (auto* loop : impl->loops) impl->work.emplace_back(loop->get_executor());
  for (auto& loop : impl->bodyLoops) impl->work.emplace_back(loop->get_executor());
  asio::co_spawn(impl->ioc, impl->AcceptLoop(), asio::detached);
  for (auto* loop : impl->loops) impl->threads.emplace_back([impl, loop] { loop->run(); });
  for (auto& loop : impl->bodyLoops) {
    asio::io_context* l = loop.get();
    impl->threads.emplace_back([impl, l] {
      // Named so a profile or `top -H` tells them from the I/O threads.
      pthread_setname_np(pthread_self(), "pelnik-body");
      l->run();
    });
  }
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
