// Standard Base64 (RFC 4648, padded): how bytes cross the bridge.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace larko {

std::string base64_encode(std::string_view bytes);
// White space is skipped; anything else outside the alphabet fails.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace larko
