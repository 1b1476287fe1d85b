#include "auth/hash_gate.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "auth/auth.h"

namespace pelnik::auth {

namespace {

class Gate {
 public:
  explicit Gate(int slots) : slots_(slots) {}

  // Waits for a slot; false when ctx was cancelled first.
  bool Enter(const Ctx& ctx) {
    std::unique_lock<std::mutex> l(mu_);
    // Cancellation has no notifier of its own: look again every 100 ms.
    while (running_ >= slots_) {
      if (ctx.Cancelled()) return false;
      cv_.wait_for(l, std::chrono::milliseconds(100));
    }
    ++running_;
    ++total_;
    peak_ = std::max(peak_, running_);
    return true;
  }

  void Leave() {
    {
      std::lock_guard<std::mutex> l(mu_);
      --running_;
    }
    cv_.notify_one();
  }

  int running() {
    std::lock_guard<std::mutex> l(mu_);
    return running_;
  }
  int peak() {
    std::lock_guard<std::mutex> l(mu_);
    return peak_;
  }
  long total() {
    std::lock_guard<std::mutex> l(mu_);
    return total_;
  }

 private:
  const int slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int peak_ = 0;
  long total_ = 0;
};

Gate& TheGate() {
  static Gate g(HashSlots());
  return g;
}

struct Slot {
  explicit Slot(const Ctx& ctx) : held(TheGate().Enter(ctx)) {}
  ~Slot() {
    if (held) TheGate().Leave();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  const bool held;
};

// Same parameters as HashPassword makes; salt and key are fixed bytes that no
// real password derives.
constexpr const char* kDummyHash =
    "$argon2id$v=19$m=65536,t=3,p=1$AAAAAAAAAAAAAAAAAAAAAA$"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

}  // namespace

int HashSlots() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  return static_cast<int>(std::min(n, 32u));
}

std::string GatedHashPassword(const Ctx& ctx, const std::string& password) {
  Slot s(ctx);
  if (!s.held) return std::string();
  return HashPassword(password);
}

bool GatedVerifyPassword(const Ctx& ctx, const std::string& password, const std::string& encoded) {
  Slot s(ctx);
  if (!s.held) return false;
  return VerifyPassword(password, encoded);
}

void GatedDummyVerify(const Ctx& ctx, const std::string& password) {
  Slot s(ctx);
  if (!s.held) return;
  (void)VerifyPassword(password, kDummyHash);
}

int HashGateRunning() { return TheGate().running(); }
int HashGatePeak() { return TheGate().peak(); }
long HashGateTotal() { return TheGate().total(); }

}  // namespace pelnik::auth
