/*
 * Turns passwords into self-describing Argon2id texts and checks them, and makes the random
 * refresh tokens and the digests that stand for them. HashPassword writes the parameters, salt and
 * key into one text separated by "$"; VerifyPassword splits that text and derives the key again
 * from what it finds there. The only shared state is the atomic memory setting, which affects new
 * hashes alone. Salts and tokens both come from RandomBytes, whose failure is passed on to the
 * caller.
 */
#include "auth/auth.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>
#include <vector>

#include "auth/base64.h"

namespace pelnik::auth {
namespace {

// These four shape new hashes only. Older texts keep verifying after a change, because
// VerifyPassword takes passes, lanes and both lengths from the text itself.
constexpr uint32_t kTime = 3;
constexpr uint32_t kThreads = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kKeyLen = 32;

// Stored hashes are trusted data, but a damaged or hand-edited row must not
// be able to exhaust memory or hold a request for minutes.
constexpr uint32_t kMaxMemoryKiB = 1024 * 1024;  // 1 GiB
constexpr uint32_t kMaxTime = 64;
constexpr size_t kMaxKeyLen = 1024;

// Empty pieces are kept, so the leading "$" of a hash yields an empty first piece and a
// well-formed text gives exactly six. The views point into the argument, which must outlive them.
std::vector<std::string_view> SplitDollar(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find('$', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Reads `prefix` then one or more decimal digits not exceeding `max`.
bool ReadNumber(std::string_view* s, std::string_view prefix, uint64_t max, uint64_t* out) {
  if (s->substr(0, prefix.size()) != prefix) return false;
  s->remove_prefix(prefix.size());
  size_t i = 0;
  uint64_t v = 0;
  while (i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9') {
    v = v * 10 + uint64_t((*s)[i] - '0');
    // Testing after each digit keeps v from wrapping: it is at most max before the next step, and
    // the callers' max fits 32 bits. With max 255, "256" goes 2, 25, 256 and is refused.
    if (v > max) return false;
    ++i;
  }
  if (i == 0) return false;
  s->remove_prefix(i);
  *out = v;
  return true;
}

// "m=<uint32>,t=<uint32>,p=<uint8>" and nothing else.
bool ParseParams(std::string_view s, uint32_t* m, uint32_t* t, uint32_t* p) {
  // The commas belong to the prefixes, which fixes the order m, t, p and forbids spaces.
  uint64_t mv, tv, pv;
  if (!ReadNumber(&s, "m=", UINT32_MAX, &mv)) return false;
  if (!ReadNumber(&s, ",t=", UINT32_MAX, &tv)) return false;
  if (!ReadNumber(&s, ",p=", UINT8_MAX, &pv)) return false;
  if (!s.empty()) return false;
  *m = uint32_t(mv);
  *t = uint32_t(tv);
  *p = uint32_t(pv);
  return true;
}

// Relaxed access is enough, since no other data is published through this number.
std::atomic<uint32_t> g_memoryKiB{kDefaultHashMemoryKiB};

}  // namespace

uint32_t PasswordHashMemoryKiB() { return g_memoryKiB.load(std::memory_order_relaxed); }

bool SetPasswordHashMemoryKiB(uint64_t kib) {
  // Compared in 64 bits before narrowing: 4294967360 would otherwise shrink to 64 and pass.
  if (kib < kMinHashMemoryKiB || kib > kMaxMemoryKiB) return false;
  g_memoryKiB.store(static_cast<uint32_t>(kib), std::memory_order_relaxed);
  return true;
}

std::string PasswordHashParams() {
  return "m=" + std::to_string(PasswordHashMemoryKiB()) + ",t=" + std::to_string(kTime) +
         ",p=" + std::to_string(kThreads);
}

std::string HashPassword(const std::string& password) {
  // Read once, so the derivation and the text agree even if the setting changes meanwhile.
  const uint32_t memoryKiB = PasswordHashMemoryKiB();
  std::string salt;
  if (!RandomBytes(kSaltLen, &salt)) return "";
  unsigned char key[kKeyLen];
  int rc = argon2id_hash_raw(kTime, memoryKiB, kThreads, password.data(), password.size(),
                             salt.data(), salt.size(), key, sizeof key);
  if (rc != ARGON2_OK) return "";
  std::string out = "$argon2id$v=19$m=" + std::to_string(memoryKiB) + ",t=" +
                    std::to_string(kTime) + ",p=" + std::to_string(kThreads) + "$" +
                    Base64Encode(salt, B64::Std) + "$" +
                    Base64Encode(std::string_view(reinterpret_cast<char*>(key), sizeof key), B64::Std);
  // A plain memset of a buffer about to go out of scope could be optimized away; this call is not.
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

bool VerifyPassword(const std::string& password, const std::string& encoded) {
  std::vector<std::string_view> parts = SplitDollar(encoded);
  if (parts.size() != 6 || parts[1] != "argon2id") return false;
  // parts[2], the version, is deliberately not examined.
  uint32_t m, t, p;
  if (!ParseParams(parts[3], &m, &t, &p)) return false;
  // Checked before argon2 runs, because the memory is allocated and the passes are spent inside
  // that call.
  if (m > kMaxMemoryKiB || t > kMaxTime) return false;
  std::string salt, key;
  if (!Base64Decode(parts[4], B64::Std, &salt)) return false;
  if (!Base64Decode(parts[5], B64::Std, &key)) return false;
  if (key.empty() || key.size() > kMaxKeyLen) return false;
  // argon2 itself rejects what it cannot use (short salt or key, m < 8p,
  // zero passes or lanes).
  std::string derived(key.size(), '\0');
  int rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(),
                             derived.data(), derived.size());
  if (rc != ARGON2_OK) return false;
  // The comparison takes the same time wherever the first difference lies. Both buffers have
  // key.size() bytes by construction.
  bool same = CRYPTO_memcmp(derived.data(), key.data(), key.size()) == 0;
  OPENSSL_cleanse(derived.data(), derived.size());
  return same;
}

Err NewRefreshToken(const Clock& clock, std::string* token, Time* expiry) {
  std::string raw;
  // Cleared first, so a caller's old token cannot survive a failure. The expiry is left as it was
  // in that case.
  token->clear();
  if (!RandomBytes(32, &raw)) return Err("random source failed");
  *token = HexLower(raw);
  *expiry = (clock ? clock() : Now()).Add(kRefreshTTL);
  return Err();
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return HexLower(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// Hashes the 64 hex characters of the token as text, not the 32 bytes they spell.
std::string TokenDigest(const std::string& token) { return Sha256Hex(token); }

bool RandomBytes(size_t n, std::string* out) {
  std::string buf(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes its count as an int, so larger requests are split. Filling a local buffer
    // keeps a partial result from reaching the caller.
    int chunk = int(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data() + done), chunk) != 1) return false;
    done += size_t(chunk);
  }
  *out = std::move(buf);
  return true;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: as a negative char, 0xAB would give a negative index after the
  // shift instead of 10 and 11, "ab".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace pelnik::auth
