#include "util/bufpool.h"

#include <mutex>
#include <utility>
#include <vector>

namespace pelnik {

namespace {
// Buffers below this are cheap to make; above the largest, rare.
constexpr size_t kMinPooled = 64 * 1024;
constexpr size_t kMaxPooled = 2 * 1024 * 1024;
// At most this many are kept (kMaxPooled each at worst).
constexpr size_t kPoolSize = 8;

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
    for (size_t i = 0; i < pool.size(); ++i) {
      if (pool[i].size() < n) continue;
      s = std::move(pool[i]);
      pool[i] = std::move(pool.back());
      pool.pop_back();
      break;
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
  if (Pool().size() < kPoolSize) Pool().push_back(std::move(s));
}

}  // namespace pelnik
