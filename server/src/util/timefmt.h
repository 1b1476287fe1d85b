// Points in time and their text forms. Times are UTC nanoseconds since the
// Unix epoch; `set == false` is the zero time (printed as year 1, like a
// record whose stored time could not be read back).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pelnik {

struct Time {
  int64_t ns = 0;
  bool set = false;

  static Time FromNanos(int64_t ns) { return Time{ns, true}; }
  static Time FromMillis(int64_t ms) { return Time{ms * 1000000, true}; }
  int64_t Millis() const { return ns / 1000000; }
  int64_t Seconds() const { return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000); }
  Time Add(int64_t seconds) const { return Time{ns + seconds * 1000000000, true}; }
  bool operator==(const Time&) const = default;
};

// The real clock.
Time Now();

// An injectable clock: tests replace it, production uses Now.
using Clock = std::function<Time()>;

// RFC 3339 in UTC with the fraction of a second trimmed of trailing zeros
// (none when zero) and a final "Z", e.g. 2026-03-01T08:15:30.25Z.
std::string FormatRFC3339Nano(Time t);
// UTC with exactly three fraction digits: 2026-03-01T08:15:30.250Z.
std::string FormatMillis(Time t);
// Parses RFC 3339 with an optional fraction (up to nine digits) and a "Z" or
// numeric offset. False when the text does not parse.
bool ParseRFC3339(std::string_view text, Time* out);

}  // namespace pelnik
