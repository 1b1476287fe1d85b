// Cancellation context passed to store operations: a request's context is
// cancelled when its client goes away; Background() never is.
#pragma once
#include <atomic>
#include <memory>

namespace pelnik {

class Ctx {
 public:
  Ctx() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  static Ctx Background() { return Ctx(); }

  bool Cancelled() const { return flag_->load(std::memory_order_relaxed); }
  void Cancel() const { flag_->store(true, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace pelnik
