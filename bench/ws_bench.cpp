/*
 * Measures a WebSocket server on loopback: memory per open connection, and how fast a push over
 * HTTP reaches the listening clients. Two threads run the io_context that drives the clients,
 * while the calling thread opens connections, waits for them to settle and reads the server's
 * resident memory. Four more threads then send pushes at a fixed rate, storing each send time per
 * user. Clients subtract that time when a notification arrives, so both sides meet in one shared
 * struct of atomics and a mutex-guarded latency list.
 */
#include <utility>  // before Asio: Boost 1.74 quirk

#include "ws_bench.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/http_client.h"

namespace pelnik::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Scans the process status text for the VmRSS line; atol skips the padding after the six-character
// prefix and stops at the unit. Returns -1 if the file can't be opened or has no such line.
long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Shared {
  std::vector<std::atomic<int64_t>> sentNs;  // per user: when its last push went out
  std::mutex mu;
  // Guarded by mu, since handlers on both io threads append to it.
  std::vector<double> latMs;
  std::atomic<long> delivered{0};
  std::atomic<int> connected{0}, failed{0};
  std::vector<long long> vaults;
  explicit Shared(size_t users) : sentNs(users) {}
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Each pending handler holds a shared_ptr to its client, so the object lives as long as an
// operation is outstanding. The Shared pointer is not owned and must outlive the client.
struct Client : std::enable_shared_from_this<Client> {
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
  Shared* sh;
  size_t user;
  Client(asio::io_context& ioc, Shared* s, size_t u) : ws(ioc), sh(s), user(u) {}

  void Start(const tcp::endpoint& server, const asio::ip::address& source, std::string target) {
    auto self = shared_from_this();
    beast::error_code ec;
    auto& sock = ws.next_layer();
    sock.open(tcp::v4(), ec);
    sock.bind(tcp::endpoint(source, 0), ec);
    sock.async_connect(server, [self, target](beast::error_code ec) {
      if (ec) return self->Fail();
      self->ws.async_handshake("127.0.0.1", target, [self](beast::error_code ec) {
        if (ec) return self->Fail();
        self->sh->connected++;
        self->Read();
      });
    });
  }
  void Fail() { sh->failed++; }
  void Read() {
    auto self = shared_from_this();
    ws.async_read(buf, [self](beast::error_code ec, size_t) {
      if (ec) return;
      // Taken before the message is copied and searched, so that work is not counted as latency.
      int64_t now = NowNs();
      std::string msg = beast::buffers_to_string(self->buf.data());
      // async_read appends to the buffer; without this, an old notification would be found again
      // in the next message.
      self->buf.consume(self->buf.size());
      if (msg.find("\"dirty\"") != std::string::npos) {
        int64_t sent = self->sh->sentNs[self->user].load();
        self->sh->delivered++;
        std::lock_guard<std::mutex> l(self->sh->mu);
        self->sh->latMs.push_back((now - sent) / 1e6);
      }
      self->Read();
    });
  }
  void Close() {
    beast::error_code ec;
    ws.next_layer().close(ec);
  }
};

}  // namespace

// Needs at least one token, a vault for each token at the same index, and a positive pushesPerSec,
// which is used as a divisor.
WsResult RunWs(int port, int serverPid, const std::vector<std::string>& tokens,
               const std::vector<long long>& vaults, int conns, int pushesPerSec, int seconds) {
  WsResult res;
  const size_t users = tokens.size();
  Shared sh(users);
  asio::io_context ioc;
  // Keeps run() from returning while no client has been posted yet.
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });

  const long rssBefore = RssKiB(serverPid);
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<size_t> perUser(users, 0);
  for (int i = 0; i < conns; ++i) {
    // Deals connections out in turn: 10 connections over 4 users give 3, 3, 2 and 2.
    size_t u = static_cast<size_t>(i) % users;
    perUser[u]++;
    auto c = std::make_shared<Client>(ioc, &sh, u);
    clients.push_back(c);
    // Several loopback source addresses keep clear of the ephemeral port range.
    auto source = asio::ip::make_address_v4(0x7f000001u + 1 + static_cast<unsigned>(i / 2000));
    std::string target = "/ws?token=" + tokens[u] + "&device=d" + std::to_string(i);
    asio::post(ioc, [c, server, source, target] { c->Start(server, source, target); });
    if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  // Ends once each attempt has succeeded or failed, or after the deadline.
  while (sh.connected + sh.failed < conns && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  res.connected = sh.connected;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rssAfter = RssKiB(serverPid);
  if (sh.connected > 0) res.rssPerConnKiB = double(rssAfter - rssBefore) / sh.connected;

  // The expected count assumes that all clients in perUser are listening, so a partial connect
  // would make it too high.
  if (sh.connected == conns) {
    // Pushes at a steady pace, round robin over the users, from a device no
    // client uses; each notifies every client of that user.
    const int total = pushesPerSec * seconds;
    const auto step = std::chrono::nanoseconds(1000000000LL / pushesPerSec);
    auto next = SteadyClock::now();
    std::vector<std::unique_ptr<testing::HttpConn>> httpConns(4);
    std::vector<std::thread> pushers;
    std::atomic<int> issued{0};
    std::vector<double> pushMs;
    std::mutex pm;
    for (int p = 0; p < 4; ++p)
      pushers.emplace_back([&, p] {
        testing::HttpConn conn(port);
        for (;;) {
          int k;
          SteadyClock::time_point at;
          {
            std::lock_guard<std::mutex> l(pm);
            // The push number and its time slot are taken under one lock, so they stay paired
            // across threads.
            k = issued++;
            if (k >= total) return;
            at = next;
            next += step;
          }
          // Slots are absolute times: after a slow push, overdue slots start at once and the rate
          // catches up.
          std::this_thread::sleep_until(at);
          size_t u = static_cast<size_t>(k) % users;
          testing::HttpCall c;
          c.method = "POST";
          c.target = "/api/v1/sync/push";
          c.headers = {{"Authorization", "Bearer " + tokens[u]},
                       {"Content-Type", "application/json"},
                       {"X-Device-Id", "pusher"}};
          c.body = "{\"vault_id\":" + std::to_string(vaults[u]) +
                   ",\"changes\":[{\"client_change_id\":\"ws" + std::to_string(k) + "\",\"path\":\"ws/" +
                   std::to_string(k) + ".md\",\"op\":\"upsert\",\"blob_hash\":\"h\",\"base_version\":0}]}";
          const int64_t sent = NowNs();
          // Stored before the request, because a notification can arrive ahead of the HTTP reply.
          sh.sentNs[u] = sent;
          testing::HttpReply r = conn.Do(c);
          const double took = (NowNs() - sent) / 1e6;
          if (r.status == 200) {
            std::lock_guard<std::mutex> l(pm);
            pushMs.push_back(took);
            res.expected += static_cast<long>(perUser[u]);
          }
        }
      });
    for (auto& t : pushers) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // stragglers
    res.delivered = sh.delivered;
    // The io threads are still running and may append latencies.
    std::lock_guard<std::mutex> l(sh.mu);
    std::sort(sh.latMs.begin(), sh.latMs.end());
    // With 200 samples this picks index 198; with one sample, index 0.
    if (!sh.latMs.empty()) res.p99ms = sh.latMs[std::min(sh.latMs.size() - 1, sh.latMs.size() * 99 / 100)];
    std::sort(pushMs.begin(), pushMs.end());
    if (!pushMs.empty()) res.pushP99ms = pushMs[std::min(pushMs.size() - 1, pushMs.size() * 99 / 100)];
    res.ran = true;
  } else {
    res.error = std::to_string(sh.connected.load()) + "/" + std::to_string(conns) + " connected";
  }
  for (auto& c : clients) asio::post(ioc, [c] { c->Close(); });
  guard.reset();
  ioc.stop();
  // Handlers write to sh, a local, so the threads must finish before it goes away.
  for (auto& t : threads) t.join();
  return res;
}

}  // namespace pelnik::bench
