// Base64 without padding, in the standard ("+/") and URL-safe ("-_")
// alphabets. Decoding is strict: padding, line breaks, foreign characters,
// an impossible length or non-zero unused trailing bits all fail, so every
// byte string has exactly one accepted text form.
#pragma once
#include <string>
#include <string_view>

namespace pelnik::auth {

enum class B64 { Std, Url };

std::string Base64Encode(std::string_view bytes, B64 alphabet);
bool Base64Decode(std::string_view text, B64 alphabet, std::string* out);

}  // namespace pelnik::auth
