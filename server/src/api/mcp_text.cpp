/*
 * Walks UTF-8 text one code point at a time to lower-case, trim, split, count, cut and test
 * suffixes. DecodeAt underlies the string functions: it gives a code point and the bytes it took,
 * and the loops advance by that length, which is at least 1, so they also finish on malformed
 * input. Lower and FirstCodePoints rebuild text through AppendUTF8 and so turn a bad byte into
 * U+FFFD, while Trim and Fields cut slices and keep the bytes as they are. Case mapping goes
 * through SimpleLower and its range table. No state is kept between calls.
 */
#include "api/mcp_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace pelnik::api::mcptext {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Simple lower-case mappings (from the Unicode character data): code points
// lo..hi in steps of `stride` map to cp + delta.
struct LowerRange {
  // Both ends are inclusive, and hi must lie a whole number of strides above lo to be mapped
  // itself.
  char32_t lo, hi;
  // 2 suits blocks where capital and small letters alternate: in 0x100..0x12E the even code points
  // are capitals and map to the next one, and the odd ones are left alone.
  int stride;
  int delta;
};

// Must stay sorted by lo and free of overlaps: SimpleLower searches it by halves and looks at one
// range only, so a misplaced row would make letters silently keep their case.
constexpr LowerRange kLower[] = {
    {0x00041, 0x0005A, 1, 32},
    {0x000C0, 0x000D6, 1, 32},
    {0x000D8, 0x000DE, 1, 32},
    {0x00100, 0x0012E, 2, 1},
    {0x00130, 0x00130, 1, -199},
    {0x00132, 0x00136, 2, 1},
    {0x00139, 0x00147, 2, 1},
    {0x0014A, 0x00176, 2, 1},
    {0x00178, 0x00178, 1, -121},
    {0x00179, 0x0017D, 2, 1},
    {0x00181, 0x00181, 1, 210},
    {0x00182, 0x00184, 2, 1},
    {0x00186, 0x00186, 1, 206},
    {0x00187, 0x00187, 1, 1},
    {0x00189, 0x0018A, 1, 205},
    {0x0018B, 0x0018B, 1, 1},
    {0x0018E, 0x0018E, 1, 79},
    {0x0018F, 0x0018F, 1, 202},
    {0x00190, 0x00190, 1, 203},
    {0x00191, 0x00191, 1, 1},
    {0x00193, 0x00193, 1, 205},
    {0x00194, 0x00194, 1, 207},
    {0x00196, 0x00196, 1, 211},
    {0x00197, 0x00197, 1, 209},
    {0x00198, 0x00198, 1, 1},
    {0x0019C, 0x0019C, 1, 211},
    {0x0019D, 0x0019D, 1, 213},
    {0x0019F, 0x0019F, 1, 214},
    {0x001A0, 0x001A4, 2, 1},
    {0x001A6, 0x001A6, 1, 218},
    {0x001A7, 0x001A7, 1, 1},
    {0x001A9, 0x001A9, 1, 218},
    {0x001AC, 0x001AC, 1, 1},
    {0x001AE, 0x001AE, 1, 218},
    {0x001AF, 0x001AF, 1, 1},
    {0x001B1, 0x001B2, 1, 217},
    {0x001B3, 0x001B5, 2, 1},
    {0x001B7, 0x001B7, 1, 219},
    {0x001B8, 0x001B8, 1, 1},
    {0x001BC, 0x001BC, 1, 1},
    {0x001C4, 0x001C4, 1, 2},
    {0x001C5, 0x001C5, 1, 1},
    {0x001C7, 0x001C7, 1, 2},
    {0x001C8, 0x001C8, 1, 1},
    {0x001CA, 0x001CA, 1, 2},
    {0x001CB, 0x001DB, 2, 1},
    {0x001DE, 0x001EE, 2, 1},
    {0x001F1, 0x001F1, 1, 2},
    {0x001F2, 0x001F4, 2, 1},
    {0x001F6, 0x001F6, 1, -97},
    {0x001F7, 0x001F7, 1, -56},
    {0x001F8, 0x0021E, 2, 1},
    {0x00220, 0x00220, 1, -130},
    {0x00222, 0x00232, 2, 1},
    {0x0023A, 0x0023A, 1, 10795},
    {0x0023B, 0x0023B, 1, 1},
    {0x0023D, 0x0023D, 1, -163},
    {0x0023E, 0x0023E, 1, 10792},
    {0x00241, 0x00241, 1, 1},
    {0x00243, 0x00243, 1, -195},
    {0x00244, 0x00244, 1, 69},
    {0x00245, 0x00245, 1, 71},
    {0x00246, 0x0024E, 2, 1},
    {0x00370, 0x00372, 2, 1},
    {0x00376, 0x00376, 1, 1},
    {0x0037F, 0x0037F, 1, 116},
    {0x00386, 0x00386, 1, 38},
    {0x00388, 0x0038A, 1, 37},
    {0x0038C, 0x0038C, 1, 64},
    {0x0038E, 0x0038F, 1, 63},
    {0x00391, 0x003A1, 1, 32},
    {0x003A3, 0x003AB, 1, 32},
    {0x003CF, 0x003CF, 1, 8},
    {0x003D8, 0x003EE, 2, 1},
    {0x003F4, 0x003F4, 1, -60},
    {0x003F7, 0x003F7, 1, 1},
    {0x003F9, 0x003F9, 1, -7},
    {0x003FA, 0x003FA, 1, 1},
    {0x003FD, 0x003FF, 1, -130},
    {0x00400, 0x0040F, 1, 80},
    {0x00410, 0x0042F, 1, 32},
    {0x00460, 0x00480, 2, 1},
    {0x0048A, 0x004BE, 2, 1},
    {0x004C0, 0x004C0, 1, 15},
    {0x004C1, 0x004CD, 2, 1},
    {0x004D0, 0x0052E, 2, 1},
    {0x00531, 0x00556, 1, 48},
    {0x010A0, 0x010C5, 1, 7264},
    {0x010C7, 0x010C7, 1, 7264},
    {0x010CD, 0x010CD, 1, 7264},
    {0x013A0, 0x013EF, 1, 38864},
    {0x013F0, 0x013F5, 1, 8},
    {0x01C90, 0x01CBA, 1, -3008},
    {0x01CBD, 0x01CBF, 1, -3008},
    {0x01E00, 0x01E94, 2, 1},
    {0x01E9E, 0x01E9E, 1, -7615},
    {0x01EA0, 0x01EFE, 2, 1},
    {0x01F08, 0x01F0F, 1, -8},
    {0x01F18, 0x01F1D, 1, -8},
    {0x01F28, 0x01F2F, 1, -8},
    {0x01F38, 0x01F3F, 1, -8},
    {0x01F48, 0x01F4D, 1, -8},
    {0x01F59, 0x01F5F, 2, -8},
    {0x01F68, 0x01F6F, 1, -8},
    {0x01F88, 0x01F8F, 1, -8},
    {0x01F98, 0x01F9F, 1, -8},
    {0x01FA8, 0x01FAF, 1, -8},
    {0x01FB8, 0x01FB9, 1, -8},
    {0x01FBA, 0x01FBB, 1, -74},
    {0x01FBC, 0x01FBC, 1, -9},
    {0x01FC8, 0x01FCB, 1, -86},
    {0x01FCC, 0x01FCC, 1, -9},
    {0x01FD8, 0x01FD9, 1, -8},
    {0x01FDA, 0x01FDB, 1, -100},
    {0x01FE8, 0x01FE9, 1, -8},
    {0x01FEA, 0x01FEB, 1, -112},
    {0x01FEC, 0x01FEC, 1, -7},
    {0x01FF8, 0x01FF9, 1, -128},
    {0x01FFA, 0x01FFB, 1, -126},
    {0x01FFC, 0x01FFC, 1, -9},
    {0x02126, 0x02126, 1, -7517},
    {0x0212A, 0x0212A, 1, -8383},
    {0x0212B, 0x0212B, 1, -8262},
    {0x02132, 0x02132, 1, 28},
    {0x02160, 0x0216F, 1, 16},
    {0x02183, 0x02183, 1, 1},
    {0x024B6, 0x024CF, 1, 26},
    {0x02C00, 0x02C2F, 1, 48},
    {0x02C60, 0x02C60, 1, 1},
    {0x02C62, 0x02C62, 1, -10743},
    {0x02C63, 0x02C63, 1, -3814},
    {0x02C64, 0x02C64, 1, -10727},
    {0x02C67, 0x02C6B, 2, 1},
    {0x02C6D, 0x02C6D, 1, -10780},
    {0x02C6E, 0x02C6E, 1, -10749},
    {0x02C6F, 0x02C6F, 1, -10783},
    {0x02C70, 0x02C70, 1, -10782},
    {0x02C72, 0x02C72, 1, 1},
    {0x02C75, 0x02C75, 1, 1},
    {0x02C7E, 0x02C7F, 1, -10815},
    {0x02C80, 0x02CE2, 2, 1},
    {0x02CEB, 0x02CED, 2, 1},
    {0x02CF2, 0x02CF2, 1, 1},
    {0x0A640, 0x0A66C, 2, 1},
    {0x0A680, 0x0A69A, 2, 1},
    {0x0A722, 0x0A72E, 2, 1},
    {0x0A732, 0x0A76E, 2, 1},
    {0x0A779, 0x0A77B, 2, 1},
    {0x0A77D, 0x0A77D, 1, -35332},
    {0x0A77E, 0x0A786, 2, 1},
    {0x0A78B, 0x0A78B, 1, 1},
    {0x0A78D, 0x0A78D, 1, -42280},
    {0x0A790, 0x0A792, 2, 1},
    {0x0A796, 0x0A7A8, 2, 1},
    {0x0A7AA, 0x0A7AA, 1, -42308},
    {0x0A7AB, 0x0A7AB, 1, -42319},
    {0x0A7AC, 0x0A7AC, 1, -42315},
    {0x0A7AD, 0x0A7AD, 1, -42305},
    {0x0A7AE, 0x0A7AE, 1, -42308},
    {0x0A7B0, 0x0A7B0, 1, -42258},
    {0x0A7B1, 0x0A7B1, 1, -42282},
    {0x0A7B2, 0x0A7B2, 1, -42261},
    {0x0A7B3, 0x0A7B3, 1, 928},
    {0x0A7B4, 0x0A7C2, 2, 1},
    {0x0A7C4, 0x0A7C4, 1, -48},
    {0x0A7C5, 0x0A7C5, 1, -42307},
    {0x0A7C6, 0x0A7C6, 1, -35384},
    {0x0A7C7, 0x0A7C9, 2, 1},
    {0x0A7D0, 0x0A7D0, 1, 1},
    {0x0A7D6, 0x0A7D8, 2, 1},
    {0x0A7F5, 0x0A7F5, 1, 1},
    {0x0FF21, 0x0FF3A, 1, 32},
    {0x10400, 0x10427, 1, 40},
    {0x104B0, 0x104D3, 1, 40},
    {0x10570, 0x1057A, 1, 39},
    {0x1057C, 0x1058A, 1, 39},
    {0x1058C, 0x10592, 1, 39},
    {0x10594, 0x10595, 1, 39},
    {0x10C80, 0x10CB2, 1, 64},
    {0x118A0, 0x118BF, 1, 32},
    {0x16E40, 0x16E5F, 1, 32},
    {0x1E900, 0x1E921, 1, 34},
};

}  // namespace

// Requires i < s.size(). On malformed input it returns U+FFFD with *len 1, so the caller resumes
// at the very next byte and a broken sequence costs one replacement per byte. A genuine U+FFFD has
// *len 3.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  *len = 1;
  if (c0 < 0x80) return c0;
  size_t n;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and leads above 0xF4 would exceed
  // U+10FFFF, so both fall through to the replacement along with stray continuation bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  // A character cut off by the end of the view counts as malformed, so text that arrives in pieces
  // must have its unfinished tail held back before it is decoded.
  if (i + n > s.size()) return kReplacement;
  for (size_t k = 1; k < n; ++k) {
    unsigned char c = b(i + k);
    if ((c & 0xC0) != 0x80) return kReplacement;
    // Each continuation byte adds six bits. E4 BD A0 starts as 0x4, becomes 0x13D and ends as
    // U+4F60.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects what the lead byte alone cannot: E0 80 80 is an overlong zero, ED A0 80 the surrogate
  // U+D800, and F4 90 80 80 would be 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  *len = n;
  return cp;
}

// The inverse of DecodeAt for valid code points; it does not check for surrogates or values above
// U+10FFFF, so callers must pass a real code point. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 |
// 0x29.
void AppendUTF8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Maps one code point to exactly one, so mappings that expand to several characters are not
// represented. Anything without a table entry comes back unchanged.
char32_t SimpleLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // Finds the first range that starts above cp; the one before it is the only range that can
  // contain cp.
  auto it = std::upper_bound(std::begin(kLower), std::end(kLower), cp,
                             [](char32_t c, const LowerRange& r) { return c < r.lo; });
  if (it == std::begin(kLower)) return cp;
  const LowerRange& r = *std::prev(it);
  // The stride test keeps letters that are already small: U+0102 is 2 above 0x100 and maps to
  // U+0103, while U+0101 is 1 above and is returned as it is.
  if (cp > r.hi || (cp - r.lo) % r.stride != 0) return cp;
  // Widened to a signed type because many deltas are negative: U+0178 is 376, and 376 - 121 gives
  // 255, U+00FF.
  return static_cast<char32_t>(static_cast<int64_t>(cp) + r.delta);
}

// The result can differ in byte length from the input, so offsets found in it must not be used on
// the original. U+0130 shrinks from two bytes to the single byte of 'i', U+023A grows from two to
// three, and a malformed byte becomes the three bytes of U+FFFD.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {  // fast path
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    size_t len;
    char32_t cp = DecodeAt(s, i, &len);
    AppendUTF8(&out, SimpleLower(cp));
    i += len;
  }
  return out;
}

bool IsSpace(char32_t cp) {
  // These are code points, not bytes: a raw 0x85 or 0xA0 byte outside a valid sequence decodes to
  // U+FFFD and is not a space. The zero-width space U+200B lies just past the range below and is
  // not one either.
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string Trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t cp = DecodeAt(s, start, &len);
    if (!IsSpace(cp)) break;
    start += len;
  }
  // Scan forward for the end of the last non-space code point.
  size_t end = start;
  // Decoding only runs forwards, so the end is moved after each non-space and interior spaces are
  // passed over. For "  a b " start is 2 and end goes to 3, then 5, giving "a b". All-blank text
  // leaves end equal to start and yields an empty string.
  for (size_t i = start; i < s.size();) {
    size_t len;
    char32_t cp = DecodeAt(s, i, &len);
    i += len;
    if (!IsSpace(cp)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

// Splits on runs of white space, the ideographic space U+3000 included, and never yields an empty
// field. `start` is npos while between fields and otherwise the byte offset where the current one
// began.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = DecodeAt(s, i, &len);
    if (IsSpace(cp)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // The last field has no space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

// Counts each malformed byte as one, the same way FirstCodePoints does, so the two agree on
// whether a text exceeds a limit.
size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    DecodeAt(s, i, &len);
    i += len;
  }
  return n;
}

// Cuts between characters, never inside one. Malformed bytes are replaced, so the result may be
// longer in bytes than the part of the input it came from.
std::string FirstCodePoints(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0, k = 0; i < s.size() && k < n; ++k) {
    size_t len;
    char32_t cp = DecodeAt(s, i, &len);
    AppendUTF8(&out, cp);
    i += len;
  }
  return out;
}

// lowerSuffix must be lower-case ASCII, since each of its bytes is compared with a whole code
// point. *bytes is written only on a match and counts bytes of s, which may exceed the suffix
// length: the Kelvin sign U+212A lowers to 'k' but takes three.
bool EndsWithFold(std::string_view s, std::string_view lowerSuffix, size_t* bytes) {
  // Code point start offsets, so the tail can be walked backwards.
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    size_t len;
    DecodeAt(s, i, &len);
    i += len;
  }
  if (starts.size() < lowerSuffix.size()) return false;
  // For "note.MD" and ".md" there are 7 starts, so first is 4 and *bytes becomes 7 - 4 = 3. With
  // an empty suffix first would lie one past the last start, which is why that case is handled
  // apart below and gives 0.
  size_t first = starts.size() - lowerSuffix.size();
  for (size_t k = 0; k < lowerSuffix.size(); ++k) {
    size_t len;
    char32_t cp = DecodeAt(s, starts[first + k], &len);
    if (SimpleLower(cp) != static_cast<unsigned char>(lowerSuffix[k])) return false;
  }
  *bytes = s.size() - (lowerSuffix.empty() ? s.size() : starts[first]);
  return true;
}

}  // namespace pelnik::api::mcptext
