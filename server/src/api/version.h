// The server's version, sent in X-Larko-Version and shown on the status page.
#pragma once

namespace pelnik::api {
inline constexpr const char* kServerVersion = "0.11.21";
}  // namespace pelnik::api
