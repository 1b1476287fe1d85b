// A per-address rate limit: a token bucket for each client address, at most
// `maxTracked` addresses (the least recently seen makes room).
#pragma once
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/timefmt.h"

namespace pelnik::api {

class AddressLimiter {
 public:
  // `burst` requests at once, then one every `everyMillis`.
  AddressLimiter(int burst, int64_t everyMillis, size_t maxTracked = 10000);

  // Whether addr has a token left; when not, the seconds until the next one
  // in *retryAfter. Takes nothing.
  bool Check(const std::string& addr, Time now, int* retryAfter);
  // Takes one token from addr (none left: nothing changes).
  void Take(const std::string& addr, Time now);
  size_t Tracked() const;

 private:
  struct Bucket;
  Bucket* Refill(const std::string& addr, Time now, bool create);
  struct Bucket {
    double tokens = 0;
    int64_t atMillis = 0;
    std::list<std::string>::iterator lru;
  };
  const int burst_;
  const int64_t everyMillis_;
  const size_t maxTracked_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> order_;  // least recently seen first
};

}  // namespace pelnik::api
