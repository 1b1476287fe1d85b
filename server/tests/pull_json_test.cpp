// The pull reply written straight to text is byte for byte what the JSON
// library makes of the same records, for plain and awkward field values.
#include <gtest/gtest.h>

#include <random>

#include "api/json.h"
#include "api/sync_json.h"
#include "util/timefmt.h"

namespace pelnik::testing {
namespace {

// Builds the expected text through a JSON tree. The result is compared byte for byte, so the order
// in which the keys go in counts: changes first, then next_cursor.
std::string ViaLibrary(const std::vector<sync::Change>& page, int64_t next) {
  api::ojson list = api::ojson::array();
  for (const auto& c : page) list.push_back(api::ChangeJSON(c));
  api::ojson body = api::ojson::object();
  body["changes"] = std::move(list);
  body["next_cursor"] = next;
  return api::DumpJSON(body);
}

// The op follows from whether a blob is present, not from its content: an empty string still gives
// "upsert" with an empty hash, and only nullopt gives "delete".
sync::Change Make(int64_t seq, std::string path, std::optional<std::string> blob, std::string dev,
                  int64_t ns) {
  sync::Change c;
  c.seq = seq;
  c.path = std::move(path);
  c.op = blob ? "upsert" : "delete";
  c.blob_hash = std::move(blob);
  // Signed product, so seq must not exceed INT64_MAX / 3. The large-number case passes exactly
  // that and gets INT64_MAX - 1 here.
  c.version = seq * 3;
  c.device_id = std::move(dev);
  c.created_at = Time::FromNanos(ns);
  return c;
}

// The times of a page are written digit by digit: the same text as the
// printf forms, trimmed fraction and all.
TEST(PullJSON, TimesAsText) {
  // Milliseconds are cut, not rounded: 1 ns past the second prints .000. Times before 1970 count
  // back from the epoch, so -500000000 ns is 23:59:59.5 of the day before.
  struct Case {
    int64_t ns;
    const char* nano;
    const char* millis;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {1772352930250000000, "2026-03-01T08:15:30.25Z", "2026-03-01T08:15:30.250Z"},
      {1798761599000000001, "2026-12-31T23:59:59.000000001Z", "2026-12-31T23:59:59.000Z"},
      {-500000000, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(FormatRFC3339Nano(Time::FromNanos(c.ns)), c.nano);
    EXPECT_EQ(FormatMillis(Time::FromNanos(c.ns)), c.millis);
    // Only the nanosecond form is parsed back, since the millisecond form has lost digits.
    Time back;
    ASSERT_TRUE(ParseRFC3339(c.nano, &back));
    EXPECT_EQ(back.ns, c.ns);
  }
  // A default Time is not the epoch: it prints as year 1, while FromNanos(0) prints as 1970.
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
}

TEST(PullJSON, SameBytesAsTheLibrary) {
  struct Case {
    const char* name;
    std::vector<sync::Change> page;
    int64_t next;
  };
  // The broken UTF-8 covers a byte that is never valid (ff), a lead byte without its continuation
  // (c3 before the bracket), a lone continuation byte (80) and a sequence cut short (e2 82).
  const std::vector<Case> cases = {
      {"empty page", {}, 0},
      {"plain", {Make(1, "notes/a.md", "abc", "dev", 1700000000123456789)}, 1},
      {"no or empty blob", {Make(2, "a.md", std::nullopt, "d", 0), Make(3, "b.md", "", "d", 1)}, 3},
      {"quotes, backslash, controls, DEL",
       {Make(4, "a\"b\\c\n\t\x01\x1f\x7f.md", "h\"", "dev\\", 5)}, 4},
      {"unicode and invalid UTF-8",
       {Make(5, "笔记/日记 é.md", "h", "设备", 7), Make(6, "bad\xff\xc3(.md", "h\x80", "d\xe2\x82", 9)},
       6},
      {"large numbers", {Make(INT64_MAX / 3, "x", "h", "", -1)}, INT64_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(api::PullPageJSON(c.page, c.next), ViaLibrary(c.page, c.next)) << c.name;
}

TEST(PullJSON, RandomBytesMatchTheLibrary) {
  // The fixed seed repeats the same pages on each run of a build, so the index printed on failure
  // finds the page again.
  std::mt19937_64 rng(99);
  for (int i = 0; i < 2000; ++i) {
    std::vector<sync::Change> page;
    for (int k = 0; k < 3; ++k) {
      std::string path;
      // Lengths run from 0 to 9, so empty strings occur too.
      size_t n = rng() % 10;
      for (size_t j = 0; j < n; ++j) path += static_cast<char>(rng() % 256);
      // The same bytes serve as path, hash and device id, which puts each field through the
      // escaping. About one record in three has no blob and becomes a delete.
      page.push_back(Make(static_cast<int64_t>(rng() % 1000), path,
                          rng() % 3 ? std::optional<std::string>(path) : std::nullopt, path,
                          static_cast<int64_t>(rng() % 2000000000000000000)));
    }
    ASSERT_EQ(api::PullPageJSON(page, 7), ViaLibrary(page, 7)) << i;
  }
}

}  // namespace
}  // namespace pelnik::testing
