// Access tokens: compact JSON Web Tokens signed with HMAC under the secret.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "auth/auth.h"
#include "auth/base64.h"

namespace pelnik::auth {
namespace {

using json = nlohmann::json;

// IssueAccess returns this when the secret is empty.
const Err kErrKey("key is invalid");

// HMAC of `data` under `key`; false when OpenSSL refuses.
bool Hmac(const EVP_MD* md, const std::string& key, std::string_view data, std::string* out) {
  // OpenSSL computes a MAC even for an empty key, so that case has to be refused here.
  if (key.empty()) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &len) == nullptr) {
    return false;
  }
  out->assign(reinterpret_cast<char*>(mac), len);
  // The MAC of a token's text is its valid signature, so the stack copy is wiped once *out holds
  // it.
  OPENSSL_cleanse(mac, sizeof mac);
  return true;
}

// The token names its own algorithm, but just three exact names are accepted: "none", "RS256",
// "hs256" or a non-string value give nullptr, and ParseAccess then rejects the token.
const EVP_MD* HmacForAlg(const json& header) {
  auto it = header.find("alg");
  if (it == header.end() || !it->is_string()) return nullptr;
  const std::string& alg = it->get_ref<const std::string&>();
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Decodes one base64url JSON segment that must hold an object.
Err DecodeObject(std::string_view segment, const char* what, json* out) {
  std::string raw;
  if (!Base64Decode(segment, B64::Url, &raw)) {
    return Err(std::string("token is malformed: could not base64 decode ") + what);
  }
  // With exceptions off, bad JSON comes back as a discarded value. A valid array or number is
  // refused too, since the callers look up members by name.
  json v = json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) {
    return Err(std::string("token is malformed: could not JSON decode ") + what);
  }
  *out = std::move(v);
  return Err();
}

// How a time claim compares with now: -1 before, 0 equal, 1 after; whole
// seconds are compared exactly, fractional ones as doubles.
enum class TimeClaim { Absent, Bad, Ok };
// Writes *cmp only together with Ok. A null claim counts as Absent, a string or other non-number
// as Bad.
TimeClaim CompareClaim(const json& claims, const char* name, Time now, int* cmp) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return TimeClaim::Absent;
  const int64_t nowSec = now.Seconds();                    // floor
  // At 100.5 s the floor is 100, so a claim of 100 ties on seconds and the fraction decides: now
  // is after it, 1. At exactly 100 s the result is 0.
  const bool nowWhole = now.ns % 1000000000 == 0;
  // is_number_integer() is also true for unsigned values, so they are excluded here and handled
  // below without a lossy cast.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    int64_t v = it->get<int64_t>();
    // now versus v: compare floor first, then the fraction of now.
    if (nowSec < v) *cmp = -1;
    else if (nowSec > v) *cmp = 1;
    else *cmp = nowWhole ? 0 : 1;
    return TimeClaim::Ok;
  }
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    // A value above the int64_t range would turn negative in the cast below. It lies later than
    // any second count now can have, so now is before it.
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) {
      *cmp = -1;
    } else {
      int64_t s = int64_t(v);
      if (nowSec < s) *cmp = -1;
      else if (nowSec > s) *cmp = 1;
      else *cmp = nowWhole ? 0 : 1;
    }
    return TimeClaim::Ok;
  }
  if (it->is_number_float()) {
    double v = it->get<double>();
    // NaN is neither less nor greater than now, so the comparison below would report it as equal.
    if (std::isnan(v)) return TimeClaim::Bad;
    double n = double(nowSec) + double(now.ns - nowSec * 1000000000) / 1e9;
    *cmp = n < v ? -1 : (n > v ? 1 : 0);
    return TimeClaim::Ok;
  }
  return TimeClaim::Bad;
}

// Works on bytes, not characters, so the error text stays printable ASCII whatever the token held:
// a newline becomes \x0a, and a two-byte UTF-8 letter becomes two escapes.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  return out + "\"";
}

// A decimal signed 64-bit integer with an optional sign and nothing else.
Err ParseInt64(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Err("parsing " + Quote(s) + ": invalid syntax");
  // The negative side reaches one further: 9223372036854775808 is accepted after "-" but out of
  // range without it.
  uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                       : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  bool range = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err("parsing " + Quote(s) + ": invalid syntax");
    // After an overflow the loop still checks the remaining characters, so a long number ending in
    // "x" is reported as invalid syntax rather than out of range.
    if (!range) {
      // Tests v * 10 + digit > limit without overflowing. With v = 922337203685477580 and the
      // positive limit, digit 7 still fits and digit 8 does not.
      if (v > (limit - uint64_t(c - '0')) / 10) range = true;
      else v = v * 10 + uint64_t(c - '0');
    }
  }
  if (range) return Err("parsing " + Quote(s) + ": value out of range");
  *out = neg ? int64_t(0 - v) : int64_t(v);
  return Err();
}

}  // namespace

// An empty clock falls back to Now. An empty secret is accepted here, but then IssueAccess and
// ParseAccess both fail.
Manager::Manager(std::string secret, Clock clock)
    : secret_(std::move(secret)), clock_(clock ? std::move(clock) : Clock(Now)) {}

// Signs the encoded header and claims joined by a dot, then appends the encoded MAC. *token is
// written only on success.
Err Manager::IssueAccess(int64_t userID, std::string* token) const {
  if (secret_.empty()) return kErrKey;
  const int64_t iat = clock_().Seconds();
  // Fixed key order ("exp", "iat", "sub"; "alg", "typ"), so built by hand.
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  // The inserted values are plain integers, so nothing needs JSON escaping. The user ID goes in as
  // a string because ParseAccess accepts no other type for "sub".
  const std::string claims = "{\"exp\":" + std::to_string(iat + kAccessTTL) +
                             ",\"iat\":" + std::to_string(iat) + ",\"sub\":\"" +
                             std::to_string(userID) + "\"}";
  std::string signing = Base64Encode(header, B64::Url) + "." + Base64Encode(claims, B64::Url);
  std::string mac;
  if (!Hmac(EVP_sha256(), secret_, signing, &mac)) return Err("token signing failed");
  *token = signing + "." + Base64Encode(mac, B64::Url);
  return Err();
}

// Checks run in a fixed order: shape, decoding, algorithm, signature, times, subject. No claim is
// acted on before the signature matches, and *userID is written only when everything passed.
Err Manager::ParseAccess(const std::string& token, int64_t* userID) const {
  size_t dot1 = token.find('.');
  // Without this test, a token with no dot would make dot1 + 1 wrap around to 0.
  size_t dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) {
    return Err("token is malformed: token contains an invalid number of segments");
  }
  std::string_view all(token);
  // The MAC covers the text exactly as received; re-encoding the parsed JSON could change spacing
  // or key order and break the match.
  std::string_view signing = all.substr(0, dot2);
  json header, claims;
  if (Err e = DecodeObject(all.substr(0, dot1), "header", &header)) return e;
  if (Err e = DecodeObject(all.substr(dot1 + 1, dot2 - dot1 - 1), "claim", &claims)) return e;
  std::string sig;
  if (!Base64Decode(all.substr(dot2 + 1), B64::Url, &sig)) {
    return Err("token is malformed: could not base64 decode signature");
  }

  const EVP_MD* md = HmacForAlg(header);
  if (md == nullptr) return Err("unexpected signing method");
  // An empty key would let anyone forge tokens: nothing verifies under it.
  if (secret_.empty()) return Err("token signature is invalid: key is invalid");
  std::string want;
  if (!Hmac(md, secret_, signing, &want)) return Err("token signature is invalid: signing failed");
  // The lengths must agree first, because CRYPTO_memcmp reads want.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ.
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0) {
    return Err("token signature is invalid: signature is invalid");
  }

  // One clock reading serves both claims, so they are judged at the same instant.
  const Time now = clock_();
  int cmp = 0;
  switch (CompareClaim(claims, "exp", now, &cmp)) {
    case TimeClaim::Bad:
      return Err("token has invalid claims: exp is invalid");
    case TimeClaim::Ok:
      // Equality counts as expired: a token with exp 100 is refused from 100.0 s on.
      if (cmp >= 0) return Err("token has invalid claims: token is expired");
      break;
    case TimeClaim::Absent:
      break;
  }
  switch (CompareClaim(claims, "nbf", now, &cmp)) {
    case TimeClaim::Bad:
      return Err("token has invalid claims: nbf is invalid");
    case TimeClaim::Ok:
      // Here equality passes: a token with nbf 100 is valid from 100.0 s on.
      if (cmp < 0) return Err("token has invalid claims: token is not valid yet");
      break;
    case TimeClaim::Absent:
      break;
  }

  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string()) return Err("missing sub");
  return ParseInt64(sub->get_ref<const std::string&>(), userID);
}

}  // namespace pelnik::auth
