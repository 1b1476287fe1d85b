// Unicode text helpers of the MCP tools: UTF-8 decoding that turns each
// invalid byte into U+FFFD, simple lower-case mapping, white space as the
// Unicode White_Space property, trimming and cutting by code points.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelnik::api::mcptext {

// Decodes one code point at s[i]; *len gets the bytes used (1 for an invalid
// byte, which decodes as U+FFFD). Overlong forms and surrogates are invalid.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len);
void AppendUTF8(std::string* out, char32_t cp);

// The Unicode simple lower-case mapping of one code point.
char32_t SimpleLower(char32_t cp);
// Every code point lower-cased; invalid bytes become U+FFFD.
std::string Lower(std::string_view s);

// Unicode white space (tab, line feed, vertical tab, form feed, carriage
// return, blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool IsSpace(char32_t cp);
// Without leading and trailing white space.
std::string Trim(std::string_view s);
// Pieces between runs of white space; no empty pieces.
std::vector<std::string> Fields(std::string_view s);

// Number of code points (an invalid byte counts as one).
size_t CountCodePoints(std::string_view s);
// The first n code points, re-encoded (invalid bytes as U+FFFD).
std::string FirstCodePoints(std::string_view s, size_t n);

// Whether the last code points of s, lower-cased, spell `lowerSuffix`
// (ASCII, lower case); *bytes gets the byte length of that tail.
bool EndsWithFold(std::string_view s, std::string_view lowerSuffix, size_t* bytes);

}  // namespace pelnik::api::mcptext
