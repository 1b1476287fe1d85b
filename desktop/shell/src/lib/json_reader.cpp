/*
 * Parses JSON text and reads typed values from it, turning a mismatch into an error text that says
 * what was found and what was expected. parse() goes over the text twice before the parser does:
 * once to cap the nesting, once to find tokens it must rewrite. The read functions then check a
 * value's type and, for integers, its range; they word their failures through invalid_type and
 * invalid_value, which describe the value with found(). No state is kept between calls.
 */
#include "lib/json_reader.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>
#include <algorithm>
#include <utility>

namespace larko::jr {

// Writes the shortest digits that read back as the same double, in plain decimal and with a point
// even for whole numbers. The scientific form is split into digits and exponent, and the point is
// then placed by hand.
std::string float_text(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // Infinity and NaN have no exponent to split at, so they must leave before the search for 'e'.
  if (sci == "inf" || sci == "-inf" || sci == "nan" || sci == "-nan") return sci;
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (size_t k = i; k < epos; k++)
    if (sci[k] != '.') digits += sci[k];
  int exp = std::stoi(sci.substr(epos + 1));
  // Trailing zeros of the mantissa carry nothing.
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  // The three cases by example: 1.5e-03 has point -2 and gives 0.0015; 1.5e+03 has point 4 and
  // gives 1500.0; 1.25e+01 has point 2 and gives 12.5.
  if (point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(point - n, '0') + ".0";
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; invalid bytes decode as U+FFFD.
char32_t next_cp(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  // The lead byte's high bits give the length; 0 marks a byte that cannot start a sequence, such
  // as a stray continuation byte.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    // Only one byte is passed over on failure, so a valid character right after a broken sequence
    // is still decoded.
    i++;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Characters shown as \u{…}: controls and the invisible format characters.
bool unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

// Quotes a string for an error text. It works on code points, so a broken byte shows as U+FFFD and
// the result is valid to print.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_cp(s, i);
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (unprintable(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          put_utf8(out, cp);
        }
    }
  }
  return out + "\"";
}

std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string: return "string " + quote_text(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    default: return "unit value";
  }
}

// For a value of the wrong kind: read_bool on the string "5" gives: invalid type: string "5",
// expected a boolean.
std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}
// For a value of the right kind that is out of range, such as -1 where read_u64 wants an unsigned
// number.
std::string invalid_value(const json& v, std::string_view expected) {
  return "invalid value: " + found(v) + ", expected " + std::string(expected);
}
std::string invalid_length(size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return Err{invalid_type(v, "a string")};
  return v.get<std::string>();
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return Err{invalid_type(v, "a boolean")};
  return v.get<bool>();
}

Result<int64_t> read_i64(const json& v) {
  // is_number_integer() is also true for unsigned values, and the parser stores non-negative
  // integers as unsigned, so both forms need a branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Compared before the cast: 9223372036854775807 passes, one more is refused instead of turning
    // negative.
    if (u > static_cast<uint64_t>(INT64_MAX)) return Err{invalid_value(v, kSigned)};
    return static_cast<int64_t>(u);
  }
  return Err{invalid_type(v, kSigned)};
}

Result<uint64_t> read_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return Err{invalid_value(v, kUnsigned)};
    return static_cast<uint64_t>(i);
  }
  // Floating-point values end here even when whole: 3.0 is refused, not converted.
  return Err{invalid_type(v, kUnsigned)};
}

Result<json> parse(std::string_view text) {
  // Nesting cap, counted outside strings, before the parser sees the text.
  int depth = 0;
  bool in_str = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_str) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') i++;
      else if (c == '"') in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == '[' || c == '{') {
      // 128 open levels pass; the 129th opening bracket is refused.
      if (++depth > 128) return Err{"recursion limit exceeded"};
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  // "-0" is floating point for this reader (it has no integer form); the
  // parser would hold it as the integer 0, so it is read as "-0.0".
  std::vector<size_t> negzero;  // offsets of "-0" tokens
  // A page's text may hold a lone UTF-16 surrogate, which JSON.stringify
  // writes as an escape the parser refuses; it becomes U+FFFD instead.
  std::vector<size_t> lone;  // offsets of lone "\uD800".."\uDFFF" escapes
  auto hex4 = [&](size_t at) -> int {
    if (at + 6 > text.size() || text[at] != '\\' || (text[at + 1] != 'u')) return -1;
    int v = 0;
    for (size_t k = at + 2; k < at + 6; k++) {
      char h = text[k];
      int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  in_str = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_str) {
      if (c == '\\') {
        int u = hex4(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
          int next = hex4(i + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            i += 11;  // a proper pair
            continue;
          }
          lone.push_back(i);
          i += 5;
          continue;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) {
          lone.push_back(i);
          i += 5;
          continue;
        }
        i++;
      } else if (c == '"') {
        in_str = false;
      }
    } else if (c == '"') {
      in_str = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0') {
      char n = i + 2 < text.size() ? text[i + 2] : ' ';
      // -0.5 and -0e1 are floating point already, and -01 is left as it is for the parser to
      // refuse. At the end of the text the blank stands in, so a bare -0 still counts.
      if (n != '.' && n != 'e' && n != 'E' && !(n >= '0' && n <= '9')) negzero.push_back(i);
    }
  }
  std::string rewritten;
  std::string_view src = text;
  if (!negzero.empty() || !lone.empty()) {
    std::vector<std::pair<size_t, bool>> edits;  // offset, is "-0"
    for (size_t at : negzero) edits.emplace_back(at, true);
    for (size_t at : lone) edits.emplace_back(at, false);
    // The copy below runs left to right, so the two kinds of edit must be merged by offset.
    std::sort(edits.begin(), edits.end());
    size_t from = 0;
    for (auto [at, neg] : edits) {
      rewritten.append(text.substr(from, at - from));
      rewritten += neg ? "-0.0" : "\\ufffd";
      // Skips the replaced token, 2 characters for -0 and 6 for an escape: [-0,1] becomes
      // [-0.0,1].
      from = at + (neg ? 2 : 6);
    }
    rewritten.append(text.substr(from));
    // src now views rewritten, which must therefore outlive both parser passes.
    src = rewritten;
  }
  json v = json::parse(src.begin(), src.end(), nullptr, false);
  if (v.is_discarded()) {
    // A second, throwing pass only for the parser's message.
    try {
      json discard = json::parse(src.begin(), src.end());
      (void)discard;
    } catch (const json::exception& e) {
      return Err{e.what()};
    }
    return Err{"invalid JSON"};
  }
  return v;
}

}  // namespace larko::jr
