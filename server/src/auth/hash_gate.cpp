#include "auth/hash_gate.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/auth.h"

namespace pelnik::auth {

namespace {

// One piece of hashing work and the caller's wait for it.
struct Job {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  bool abandoned = false;  // the caller left before it started: skip it
};

class Gate {
 public:
  Gate(int slots, int queueCap) : slots_(slots), cap_(queueCap) {
    for (int i = 0; i < slots_; i++) std::thread([this] { Worker(); }).detach();
  }

  HashStatus Run(const Ctx& ctx, std::function<void()> fn) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (static_cast<int>(queue_.size()) >= cap_) {
        ++refused_;
        return HashStatus::Busy;
      }
      queue_.push_back(job);
    }
    cv_.notify_one();
    std::unique_lock<std::mutex> l(job->mu);
    // Cancellation has no notifier of its own: look again every 100 ms.
    while (!job->done) {
      if (!job->started && ctx.Cancelled()) {
        job->abandoned = true;
        return HashStatus::Cancelled;
      }
      job->cv.wait_for(l, std::chrono::milliseconds(100));
    }
    return HashStatus::Done;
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
  long refused() {
    std::lock_guard<std::mutex> l(mu_);
    return refused_;
  }

 private:
  void Worker() {
    // Hashing yields the CPU to request handling: a login flood may slow
    // logins, not every other route.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      {
        std::lock_guard<std::mutex> jl(job->mu);
        if (job->abandoned) continue;
        job->started = true;
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        ++running_;
        ++total_;
        peak_ = std::max(peak_, running_);
      }
      job->fn();
      {
        std::lock_guard<std::mutex> l(mu_);
        --running_;
      }
      {
        std::lock_guard<std::mutex> jl(job->mu);
        job->done = true;
      }
      job->cv.notify_all();
    }
  }

  const int slots_;
  const int cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  int running_ = 0;
  int peak_ = 0;
  long total_ = 0;
  long refused_ = 0;
};

Gate& TheGate() {
  static Gate* g = new Gate(HashSlots(), HashQueueCapacity());  // threads outlive statics
  return *g;
}

// Same parameters as HashPassword makes (so an unknown account costs what a
// known one does); salt and key are fixed bytes that no real password derives.
std::string DummyHash() {
  return "$argon2id$v=19$" + PasswordHashParams() +
         "$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
}

}  // namespace

int HashSlots() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  return static_cast<int>(std::min(n, 32u));
}

// With the slots, at most a third of the request workers (eight per core,
// at least 64) wait on hashing.
int HashQueueCapacity() { return std::max(16, 2 * HashSlots()); }

HashStatus GatedHash(const Ctx& ctx, const std::string& password, std::string* hash) {
  std::string out;
  HashStatus s = TheGate().Run(ctx, [&] { out = HashPassword(password); });
  if (s == HashStatus::Done) *hash = std::move(out);
  return s;
}

HashStatus GatedVerify(const Ctx& ctx, const std::string& password, const std::string& encoded,
                       bool* match) {
  bool ok = false;
  HashStatus s = TheGate().Run(ctx, [&] { ok = VerifyPassword(password, encoded); });
  *match = s == HashStatus::Done && ok;
  return s;
}

HashStatus GatedDummy(const Ctx& ctx, const std::string& password) {
  return TheGate().Run(ctx, [&] { (void)VerifyPassword(password, DummyHash()); });
}

std::string GatedHashPassword(const Ctx& ctx, const std::string& password) {
  std::string h;
  GatedHash(ctx, password, &h);
  return h;
}

bool GatedVerifyPassword(const Ctx& ctx, const std::string& password, const std::string& encoded) {
  bool m = false;
  GatedVerify(ctx, password, encoded, &m);
  return m;
}

void GatedDummyVerify(const Ctx& ctx, const std::string& password) { GatedDummy(ctx, password); }

int HashGateRunning() { return TheGate().running(); }
int HashGatePeak() { return TheGate().peak(); }
long HashGateTotal() { return TheGate().total(); }
long HashGateRefused() { return TheGate().refused(); }

}  // namespace pelnik::auth
