// The one outcome of a PDF print, carried from the UI thread (and the web
// view's completion) to the command's waiting thread. Empty text is success,
// anything else the error. The waiting side learns that nobody will answer
// when the last sender is gone, and gives up after its limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace larko {

class PrintChannel {
 public:
  // The first outcome counts; later ones are dropped.
  void send(std::string outcome) {
    std::lock_guard lk(mu_);
    if (!value_) value_ = std::move(outcome);
    cv_.notify_all();
  }
  void add_sender() {
    std::lock_guard lk(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lk(mu_);
    --senders_;
    cv_.notify_all();
  }
  // The outcome; nullopt with closed=false on time-out, with closed=true when every sender left.
  std::optional<std::string> wait(std::chrono::milliseconds limit, bool& closed) {
    std::unique_lock lk(mu_);
    bool done = cv_.wait_for(lk, limit, [&] { return value_.has_value() || senders_ == 0; });
    closed = done && !value_;
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> value_;
  int senders_ = 0;
};

// A sender that leaves the channel when it goes out of scope.
struct PrintSender {
  std::shared_ptr<PrintChannel> ch;
  explicit PrintSender(std::shared_ptr<PrintChannel> c) : ch(std::move(c)) { ch->add_sender(); }
  PrintSender(const PrintSender&) = delete;
  PrintSender& operator=(const PrintSender&) = delete;
  ~PrintSender() { ch->drop_sender(); }
};

// What the command answers: nullopt for success, else the error text.
inline std::optional<std::string> await_print(PrintChannel& ch, std::chrono::milliseconds limit) {
  bool closed = false;
  auto v = ch.wait(limit, closed);
  if (v && v->empty()) return std::nullopt;
  if (v) return *v;
  return std::string(closed ? "导出中断：WebView 没有回话" : "导出超时（超过 2 分钟）");
}

}  // namespace larko
