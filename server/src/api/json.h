// JSON in and out of the API. Output: compact, one trailing newline, invalid
// UTF-8 replaced (a header or note with stray bytes must never throw).
// Records keep their declared member order (ordered_json); ad hoc replies
// are json objects, whose keys come out in alphabetical order.
// Input: one value from the front of the body, anything after it ignored,
// nesting capped, keys matched to members without regard to ASCII case.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.h"

namespace pelnik::api {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Deeper input than this is not accepted as JSON.
constexpr int kMaxJSONDepth = 512;

std::string DumpJSON(const json& v);
std::string DumpJSON(const ojson& v);

// Parses one JSON value from the front of `text`; trailing bytes are ignored.
// False for invalid or too deeply nested input.
bool ParseJSONPrefix(std::string_view text, ojson* out);
// The same, but `text` must hold that one value and nothing else (white space
// around it aside).
bool ParseJSONText(std::string_view text, ojson* out);

// Key comparisons made by this thread's decoding so far (parsing and Fields
// look-ups), for tests that hold decoding linear in the number of keys.
long JSONKeyComparisons();

void writeJSON(Response& w, int status, const json& v);
void writeJSON(Response& w, int status, const ojson& v);
void writeErr(Response& w, int status, std::string_view code, std::string_view message);

// Typed, case-insensitive reads of one decoded JSON object, with the decoding
// rules of the API: a missing key or a JSON null leaves the zero value; a value
// of the wrong type (a fraction or text for an integer, a number for a text,
// an integer out of range) marks the whole decode as failed.
class Fields {
 public:
  // `obj` null or a JSON null: every read gives the zero value.
  explicit Fields(const ojson* obj);

  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }
  // The object itself was of the wrong kind (e.g. an array).
  bool IsObjectOrNull() const;

  // The value under `key` (last key in document order that matches without
  // regard to ASCII case); null when absent.
  const ojson* Find(std::string_view key) const;

  std::string Str(std::string_view key);
  std::optional<std::string> OptStr(std::string_view key);  // absent or null: nullopt
  int64_t Int(std::string_view key);
  bool Bool(std::string_view key);
  // Calls fn for each element of an array member (null/absent: none);
  // each element must be an object or null.
  void EachObject(std::string_view key, const std::function<void(Fields&)>& fn);

 private:
  const ojson* obj_;
  bool ok_ = true;
};

// Text a store can keep as it is on SQLite and PostgreSQL alike: valid UTF-8
// without NUL characters. Other text is refused with 400 on both stores.
bool StorableText(std::string_view s);

// Reads the request body (already cut at the route's limit), decodes one JSON
// value and hands its members to `fill`. On any failure writes 400 "bad_json"
// and answers false; the caller then writes nothing more.
bool decodeBody(Response& w, const Request& r, const std::function<void(Fields&)>& fill);

}  // namespace pelnik::api
