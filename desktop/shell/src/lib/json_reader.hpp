// The JSON reader's messages, shared by the application commands and the two
// bridge plugins: how a value that cannot be converted is described.
//
//   "invalid type: {found}, expected {expected}"
//   "invalid value: {found}, expected {expected}"
//   "invalid length {count}, expected {expected}"
//   "missing field `{field}`"
//
// {found} is "null", "boolean `true`", "integer `-3`", "floating point
// `1.0`", "string \"…\"" (escaped), "sequence" or "map". A JSON number with a
// fraction or exponent, or an integer outside [-2^63, 2^64-1], is floating
// point. 64-bit integers are expected as "i64" and "u64".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace larko::jr {

using json = nlohmann::json;

inline constexpr std::string_view kSigned = "i64";
inline constexpr std::string_view kUnsigned = "u64";

// The shortest decimal text that reads back as `d`, never in exponent form,
// with ".0" behind a whole value.
std::string float_text(double d);
// A text as it stands inside {found}: in double quotes, escaped.
std::string quote_text(std::string_view s);
std::string found(const json& v);

std::string invalid_type(const json& v, std::string_view expected);
std::string invalid_value(const json& v, std::string_view expected);
std::string invalid_length(size_t count, std::string_view expected);
std::string missing_field(std::string_view field);

// Value rules: each gives the value or the reader's message.
Result<std::string> read_string(const json& v);
Result<bool> read_bool(const json& v);
Result<int64_t> read_i64(const json& v);
Result<uint64_t> read_u64(const json& v);

// Parses one JSON text (trailing white space only); nesting deeper than 128
// levels is refused. The error text is the parser's message.
Result<json> parse(std::string_view text);

}  // namespace larko::jr
