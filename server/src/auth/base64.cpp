/*
 * Converts bytes to and from Base64 without "=" padding, in the standard or the URL alphabet. The
 * decoding tables are computed at compile time from the same alphabets the encoder uses, so the
 * two directions cannot drift apart. Decoding is strict and touches the output only on success:
 * "TQ" gives "M", while "TR" is refused for its nonzero spare bits.
 */
#include "auth/base64.h"

#include <array>
#include <cstdint>
#include <utility>

namespace pelnik::auth {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table MakeTable(const char* chars) {
  Table t{};
  // Zero cannot mark a foreign character, since it is the value of "A".
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = MakeTable(kStd);
constexpr Table kUrlTable = MakeTable(kUrl);

}  // namespace

std::string Base64Encode(std::string_view bytes, B64 alphabet) {
  const char* chars = alphabet == B64::Std ? kStd : kUrl;
  std::string out;
  // This is 4n/3 rounded up, the exact length: 16 bytes give 66 / 3 = 22.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint32_t(uint8_t(bytes[i + 2]));
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // One leftover byte fills two characters, two fill three; the missing low bits are zero.
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
  }
  return out;
}

bool Base64Decode(std::string_view text, B64 alphabet, std::string* out) {
  const Table& table = alphabet == B64::Std ? kStdTable : kUrlTable;
  // A single leftover character carries only six bits: never a whole byte.
  if (text.size() % 4 == 1) return false;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = table[static_cast<unsigned char>(c)];
    // Padding and white space end here too, as neither alphabet contains them.
    if (v < 0) return false;
    // Old bits may shift out at the top harmlessly: at most 12 low bits are still needed.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Unused low bits of the last character must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  *out = std::move(bytes);
  return true;
}

}  // namespace pelnik::auth
