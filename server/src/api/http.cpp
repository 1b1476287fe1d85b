/*
 * Looks up and edits the header, query and parameter lists of requests and replies, and decodes
 * percent escapes. Lookups scan in stored order, so the first match wins. The query string stays
 * raw until asked for: Query and HasQuery walk it through EachQueryPair and decode on each call,
 * with no cache.
 */
#include "api/http.h"

namespace pelnik::api {

// Folds only A-Z, whatever the locale; other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PathUnescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // For "%4", i + 2 equals the size, so this fails before reading past the end. On failure *out
    // keeps what was decoded so far.
    if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a slash that can no longer be told from a real separator.
    out->push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
    i += 2;
  }
  return true;
}

namespace {

// Calls fn(key, value) for each "k=v" of the raw query, undecoded.
template <typename Fn>
void EachQueryPair(std::string_view q, Fn fn) {
  // "a=1&&b" yields (a, 1) and (b, empty). Only the first "=" splits, so "k=x=y" has the value
  // "x=y". The walk ends once fn returns true.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (fn(k, v)) return;
  }
}
}  // namespace

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFoldASCII(k, name)) return v;
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFoldASCII(k, name)) return true;
  return false;
}

std::string Request::Query(std::string_view key) const {
  std::string found;
  EachQueryPair(rawQuery, [&](std::string_view k, std::string_view v) {
    // Decoding comes after the split, so an escaped "&" or "=" stays inside its key or value.
    if (QueryUnescape(k) == key) {
      found = QueryUnescape(v);
      return true;
    }
    return false;
  });
  return found;
}

bool Request::HasQuery(std::string_view key) const {
  bool found = false;
  EachQueryPair(rawQuery, [&](std::string_view k, std::string_view) {
    // A match ends the walk at once, so a later pair cannot reset found to false.
    found = QueryUnescape(k) == key;
    return found;
  });
  return found;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return "";
}

void Response::Set(std::string_view name, std::string value) {
  // The other headers keep their order; the new one goes last.
  HeaderList kept;
  for (auto& h : headers)
    if (!EqualFoldASCII(h.first, name)) kept.push_back(std::move(h));
  headers = std::move(kept);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::Add(std::string_view name, std::string value) {
  // Lines of the same name stay, and Get then returns the earliest.
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFoldASCII(k, name)) return v;
  return "";
}

void WriteText(Response& w, int status, std::string body) {
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  // Stops browsers from guessing another type from the body.
  w.Set("X-Content-Type-Options", "nosniff");
  w.body = std::move(body);
}

}  // namespace pelnik::api
