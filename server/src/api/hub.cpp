// The change-notice hub on Boost.Beast WebSockets. Every connection lives on
// the strand its socket arrived with: the handshake, the reader, the writer
// and the write deadline all run there, so the stream is never touched from
// two threads. Broadcasts only append to a client's bounded queue (under the
// client's own lock) and post a kick to that strand when its writer is idle.
#include <utility>  // before Asio: Boost 1.74's headers miss it

#include "api/hub.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "api/upgrade.h"

namespace pelnik::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kQueueFrames = 16;
constexpr size_t kReadMessageMax = 1024;
constexpr auto kWriteDeadline = std::chrono::seconds(10);

using Frame = std::shared_ptr<const std::string>;

}  // namespace

struct Hub::Impl : std::enable_shared_from_this<Impl> {
  struct Client {
    Client(tcp::socket s, int64_t uid, std::string dev)
        : ex(s.get_executor()), ws(std::move(s)), timer(ex), userID(uid), deviceID(std::move(dev)) {}

    const asio::any_io_executor ex;  // the connection's strand
    websocket::stream<tcp::socket, false> ws;
    asio::steady_timer timer;  // write deadline
    beast::flat_buffer rbuf;
    boost::beast::http::request<boost::beast::http::empty_body> req;
    const int64_t userID;
    const std::string deviceID;

    // Guarded by qmu (taken after the hub's mu when both are held).
    std::mutex qmu;
    std::deque<Frame> queue;
    bool closed = false;      // left the hub; nothing more is queued
    bool writing = false;     // a write is in flight or a kick is posted
    bool writerDead = false;  // a write failed: frames only pile up now

    // Strand-only.
    uint64_t writeSeq = 0;
  };
  using ClientPtr = std::shared_ptr<Client>;

  mutable std::mutex mu;
  std::unordered_map<int64_t, std::unordered_set<ClientPtr>> byUser;
  size_t count = 0;

  void Handshake(const ClientPtr& c, std::string leftover);
  void Register(const ClientPtr& c);
  void Read(const ClientPtr& c);
  void Finish(const ClientPtr& c);
  static void Write(const ClientPtr& c);
};

void Hub::Impl::Handshake(const ClientPtr& c, std::string leftover) {
  // No handshake or idle time-out and no keep-alive pings: an idle
  // connection stays open until the peer or the network ends it.
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = websocket::stream_base::none();
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  c->ws.set_option(opt);
  c->ws.read_message_max(kReadMessageMax);
  c->ws.text(true);

  auto self = shared_from_this();
  auto done = [self, c](error_code ec) {
    if (ec) {
      // Beast has answered the refused handshake itself; nothing was registered.
      error_code ignored;
      c->ws.next_layer().close(ignored);
      return;
    }
    self->Register(c);
    self->Read(c);
  };
  if (leftover.empty()) {
    c->ws.async_accept(c->req, std::move(done));
    return;
  }
  // Bytes that followed the request already sit in the HTTP layer's buffer.
  // Hand Beast the request as text together with them, so nothing the peer
  // sent is lost between the two layers.
  std::ostringstream os;
  os << c->req.base();
  auto text = std::make_shared<std::string>(os.str() + leftover);
  c->ws.async_accept(asio::buffer(*text), [text, done = std::move(done)](error_code ec) { done(ec); });
}

void Hub::Impl::Register(const ClientPtr& c) {
  std::lock_guard<std::mutex> lk(mu);
  byUser[c->userID].insert(c);
  count++;
}

void Hub::Impl::Read(const ClientPtr& c) {
  auto self = shared_from_this();
  c->ws.async_read(c->rbuf, [self, c](error_code ec, size_t) {
    if (ec) {
      self->Finish(c);
      return;
    }
    c->rbuf.consume(c->rbuf.size());  // nothing a client sends means anything
    self->Read(c);
  });
}

void Hub::Impl::Finish(const ClientPtr& c) {
  {
    std::lock_guard<std::mutex> lk(mu);
    auto it = byUser.find(c->userID);
    if (it != byUser.end() && it->second.erase(c) > 0) {
      count--;
      if (it->second.empty()) byUser.erase(it);
    }
    std::lock_guard<std::mutex> qlk(c->qmu);
    c->closed = true;
    c->queue.clear();
  }
  // Ends a write still in flight as well; the client record goes away once
  // its last pending handler has run.
  error_code ignored;
  c->timer.cancel();
  c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  c->ws.next_layer().close(ignored);
}

// Runs on the client's strand: sends the next queued frame, if any.
void Hub::Impl::Write(const ClientPtr& c) {
  Frame f;
  {
    std::lock_guard<std::mutex> lk(c->qmu);
    if (c->closed || c->writerDead || c->queue.empty()) {
      c->writing = false;
      return;
    }
    f = std::move(c->queue.front());
    c->queue.pop_front();
  }
  const uint64_t seq = ++c->writeSeq;
  c->timer.expires_after(kWriteDeadline);
  c->timer.async_wait([c, seq](error_code ec) {
    if (ec || c->writeSeq != seq) return;  // cancelled, or that write already finished
    // A peer that takes no data for this long is treated as gone. Closing
    // the socket also ends the reader, which removes the client.
    error_code ignored;
    c->ws.next_layer().close(ignored);
  });
  c->ws.async_write(asio::buffer(*f), [c, f](error_code ec, size_t) {
    ++c->writeSeq;
    c->timer.cancel();
    if (ec) {
      std::lock_guard<std::mutex> lk(c->qmu);
      c->writerDead = true;
      c->writing = false;
      return;
    }
    Write(c);
  });
}

Hub::Hub() : impl_(std::make_shared<Impl>()) {}
Hub::~Hub() = default;

void Hub::BroadcastDirty(int64_t userID, int64_t vaultID, const std::string& originDevice) {
  // Encoded once; every recipient shares the same bytes.
  auto frame = std::make_shared<const std::string>("{\"event\":\"dirty\",\"vault_id\":" +
                                                   std::to_string(vaultID) + "}");
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->byUser.find(userID);
  if (it == impl_->byUser.end()) return;
  for (const auto& c : it->second) {
    if (c->deviceID == originDevice) continue;
    bool kick = false;
    {
      std::lock_guard<std::mutex> qlk(c->qmu);
      if (c->closed || c->queue.size() >= kQueueFrames) continue;  // full: dropped for this client
      c->queue.push_back(frame);
      if (!c->writing && !c->writerDead) {
        c->writing = true;
        kick = true;
      }
    }
    if (kick) asio::post(c->ex, [c] { Impl::Write(c); });
  }
}

void Hub::Accept(UpgradeSocket& conn, int64_t userID, const std::string& deviceID) {
  // Take everything out of the HTTP layer's record now; it is gone after we return.
  auto c = std::make_shared<Impl::Client>(std::move(conn.socket), userID, deviceID);
  c->req = std::move(conn.request);
  // The handler has already checked the handshake headers; a version list
  // such as "13, 8" passed there, so Beast is shown the one we speak.
  c->req.set(boost::beast::http::field::sec_websocket_version, "13");
  std::string leftover = beast::buffers_to_string(conn.buffer.data());
  conn.buffer.consume(conn.buffer.size());
  auto impl = impl_;
  asio::post(c->ex, [impl, c, leftover = std::move(leftover)]() mutable {
    impl->Handshake(c, std::move(leftover));
  });
}

size_t Hub::ClientCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->count;
}

}  // namespace pelnik::api
