/*
 * Converts between bytes and Base64 text. Encoding takes three bytes at a time through kAlpha;
 * decoding goes through kTable, its inverse built at compile time, and collects six bits per
 * character.
 */
#include "lib/base64.hpp"

#include <array>
#include <cstdint>

namespace larko {

namespace {
constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  // -1 marks characters outside the alphabet, as 0 is the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlpha[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  out.resize((in.size() + 2) / 3 * 4);
  size_t o = 0, i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out[o++] = kAlpha[v >> 18];
    out[o++] = kAlpha[(v >> 12) & 63];
    out[o++] = kAlpha[(v >> 6) & 63];
    out[o++] = kAlpha[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    // One or two bytes remain. "M" (0x4D) gives v = 0x4D0000, indexes 19 and 16, hence "TQ==".
    uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out[o++] = kAlpha[v >> 18];
    out[o++] = kAlpha[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlpha[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0, pad = 0;
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      pad++;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    int v = kTable[c];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top harmlessly, as only the low ones are read. For "TQ", acc is 19 *
    // 64 + 16 = 1232, and 1232 >> 4 = 77, "M".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six bits left over mean a lone last character, too little for a byte.
  if (pad > 2 || bits >= 6) return std::nullopt;
  return out;
}

}  // namespace larko
