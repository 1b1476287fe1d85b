/*
 * Limits how often each address may act, with token buckets refilled from the elapsed time
 * whenever they are looked at, so no timer runs. Check asks without spending and Take spends; both
 * lock mu_ and then go through Refill, which relies on that lock.
 */
#include "api/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace pelnik::api {

AddressLimiter::AddressLimiter(int burst, int64_t everyMillis, size_t maxTracked)
    : burst_(std::max(1, burst)), everyMillis_(std::max<int64_t>(1, everyMillis)),
      maxTracked_(std::max<size_t>(1, maxTracked)) {}

AddressLimiter::Bucket* AddressLimiter::Refill(const std::string& addr, Time now, bool create) {
  const int64_t ms = now.Millis();
  auto it = buckets_.find(addr);
  if (it == buckets_.end()) {
    // No bucket means a full one, so Check passes a new address without storing it.
    if (!create) return nullptr;
    while (buckets_.size() >= maxTracked_ && !order_.empty()) {
      buckets_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(addr);
    it = buckets_.emplace(addr, Bucket{static_cast<double>(burst_), ms, std::prev(order_.end())}).first;
  } else {
    order_.splice(order_.end(), order_, it->second.lru);
  }
  Bucket& b = it->second;
  if (ms > b.atMillis) {
    // With everyMillis_ at 2000, 500 ms add 0.25 token; burst_ caps what idling saves.
    b.tokens = std::min<double>(burst_, b.tokens + static_cast<double>(ms - b.atMillis) / everyMillis_);
    b.atMillis = ms;
  }
  return &b;
}

bool AddressLimiter::Check(const std::string& addr, Time now, int* retryAfter) {
  std::lock_guard<std::mutex> l(mu_);
  Bucket* b = Refill(addr, now, false);
  if (b == nullptr || b->tokens >= 1) return true;
  if (retryAfter != nullptr) {
    // At 0.25 token and 2000 ms each, 1500 ms remain, rounded up to 2 seconds.
    double waitMs = (1 - b->tokens) * everyMillis_;
    *retryAfter = std::max(1, static_cast<int>(std::ceil(waitMs / 1000)));
  }
  return false;
}

void AddressLimiter::Take(const std::string& addr, Time now) {
  std::lock_guard<std::mutex> l(mu_);
  Bucket* b = Refill(addr, now, true);
  if (b->tokens >= 1) b->tokens -= 1;
  else b->tokens = 0;
}

size_t AddressLimiter::Tracked() const {
  std::lock_guard<std::mutex> l(mu_);
  return buckets_.size();
}

}  // namespace pelnik::api
