/*
 * Converts between nanosecond counts since the Unix epoch and calendar text. Formatting goes
 * through Split, which uses CivilFromDays for the date, and then Base, which writes everything
 * down to the seconds; the two formatters differ only in the fraction. Parsing goes the other way,
 * from fixed text positions through DaysFromCivil to a count with the offset taken off.
 */
#include "util/timefmt.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace pelnik {
namespace {

// Days from civil date (proleptic Gregorian), after H. Hinnant's algorithm.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to round down: year -1 gives
  // era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make 400 years, and 719468 moves day 0 to 1970-01-01: that date has era 4 and doe
  // 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days come out before the division; otherwise the last day of an era, 146096, would land
  // in year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

struct Parts {
  int64_t year;
  unsigned mon, day, hour, min, sec;
  int64_t frac;  // nanoseconds
};

Parts Split(Time t) {
  if (!t.set) return Parts{1, 1, 1, 0, 0, 0, 0};
  int64_t secs = t.ns / 1000000000;
  int64_t frac = t.ns % 1000000000;
  // A negative time leaves a negative remainder, so a second is borrowed, and a day likewise
  // below: ns = -1 becomes 23:59:59.999999999 on the day before the epoch.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  Parts p{};
  CivilFromDays(days, &p.year, &p.mon, &p.day);
  p.hour = static_cast<unsigned>(rem / 3600);
  p.min = static_cast<unsigned>(rem % 3600 / 60);
  p.sec = static_cast<unsigned>(rem % 60);
  p.frac = frac;
  return p;
}

// `n` decimal digits of v, zero-padded.
void PutDigits(char* at, int64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
}

std::string Base(const Parts& p) {
  // PutDigits would keep only the last four digits of a longer year and cannot write a sign.
  if (p.year < 0 || p.year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(p.year),
                  p.mon, p.day, p.hour, p.min, p.sec);
    return buf;
  }
  // Written digit by digit: a page of changes formats hundreds of these,
  // and printf's format parsing was most of a pull's formatting time.
  char buf[19] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
  PutDigits(buf, p.year, 4);
  PutDigits(buf + 5, p.mon, 2);
  PutDigits(buf + 8, p.day, 2);
  PutDigits(buf + 11, p.hour, 2);
  PutDigits(buf + 14, p.min, 2);
  PutDigits(buf + 17, p.sec, 2);
  return std::string(buf, sizeof buf);
}

}  // namespace

Time Now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return Time::FromNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::string FormatRFC3339Nano(Time t) {
  Parts p = Split(t);
  std::string s = Base(p);
  if (p.frac != 0) {
    char buf[10] = {'.'};
    PutDigits(buf + 1, p.frac, 9);
    // frac is not zero here, so trimming stops at a digit before it reaches the point: 250000000
    // becomes ".25".
    size_t n = sizeof buf;
    while (buf[n - 1] == '0') --n;
    s.append(buf, n);
  }
  s += 'Z';
  return s;
}

std::string FormatMillis(Time t) {
  Parts p = Split(t);
  char buf[5] = {'.', 0, 0, 0, 'Z'};
  // Cut, not rounded: 999999999 ns prints as .999 and never carries into the seconds.
  PutDigits(buf + 1, p.frac / 1000000, 3);
  return Base(p).append(buf, sizeof buf);
}

bool ParseRFC3339(std::string_view s, Time* out) {
  auto digits = [&](size_t pos, size_t n, int64_t* v) {
    if (pos + n > s.size()) return false;
    int64_t x = 0;
    for (size_t i = 0; i < n; i++) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      x = x * 10 + (c - '0');
    }
    *v = x;
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The length check stands before the direct indexing, so s[4] to s[16] exist when they are read.
  if (!digits(0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' ||
      !digits(8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, &h) ||
      s[13] != ':' || !digits(14, 2, &mi) || s[16] != ':' || !digits(17, 2, &se))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped without rounding.
      if (pos - start < 9) {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    if (pos == start) return false;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, &om))
      return false;
    // Local time ahead of UTC has a positive offset, which is subtracted below: 08:00+08:00 is
    // 00:00Z.
    offset = (oh * 3600 + om * 60) * (s[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return false;
  }
  // Trailing text is refused, and out stays untouched on every failure.
  if (pos != s.size()) return false;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  *out = Time::FromNanos(secs * 1000000000 + frac);
  return true;
}

}  // namespace pelnik
