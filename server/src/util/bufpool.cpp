#include "util/bufpool.h"

#include <mutex>
#include <utility>
#include <vector>

namespace pelnik {

namespace {
// Buffers below this are cheap to make; above the largest, rare.
constexpr size_t kMinPooled = 64 * 1024;
constexpr size_t kMaxPooled = 2 * 1024 * 1024;
// At most this many are kept (kMaxPooled each at worst): enough for the
// downloads of a few devices at once.
constexpr size_t kPoolSize = 32;

std::mutex& PoolMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& Pool() {
  static std::vector<std::string> pool;
  return pool;
}
}  // namespace

std::string TakeBuffer(size_t n) {
  std::string s;
  if (n >= kMinPooled && n <= kMaxPooled) {
    std::lock_guard<std::mutex> l(PoolMu());
    auto& pool = Pool();
    // The smallest that fits, so a large buffer stays for a large take.
    size_t best = pool.size();
    for (size_t i = 0; i < pool.size(); ++i)
      if (pool[i].size() >= n && (best == pool.size() || pool[i].size() < pool[best].size())) best = i;
    if (best < pool.size()) {
      s = std::move(pool[best]);
      pool[best] = std::move(pool.back());
      pool.pop_back();
    }
  }
  s.resize(n);  // shrinking a kept buffer fills nothing
  return s;
}

void GiveBuffer(std::string&& s) {
  if (s.capacity() < kMinPooled || s.capacity() > kMaxPooled) return;
  // Kept at its full capacity, so that a later take of any size up to it
  // fills nothing.
  s.resize(s.capacity());
  std::lock_guard<std::mutex> l(PoolMu());
  auto& pool = Pool();
  if (pool.size() < kPoolSize) {
    pool.push_back(std::move(s));
    return;
  }
  // Full: a larger buffer takes the place of the smallest kept one. Else
  // the pool could fill for good with buffers too small for any later take
  // (large JSON replies) while every blob read allocates and fills anew.
  size_t smallest = 0;
  for (size_t i = 1; i < pool.size(); ++i)
    if (pool[i].size() < pool[smallest].size()) smallest = i;
  if (pool[smallest].size() < s.size()) pool[smallest] = std::move(s);
}

}  // namespace pelnik
