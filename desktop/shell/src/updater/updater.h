// The desktop program's updater: fetches the release manifest, checks that
// the offered package is signed by the configured key, downloads it and
// verifies the signature over the downloaded bytes before anything else
// touches them. Endpoint and key are settings with built-in defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace larko {

inline constexpr const char* kAppVersion = "0.11.40";

/** Newer in the interface's version order: parts split at "." and "-", leading digits, missing = 0. */
bool version_newer(const std::string& candidate, const std::string& current);

struct UpdaterConfig {
  std::string endpoint;        // URL of the JSON manifest
  std::string public_key;      // minisign public key (file text or Base64 line)
  std::string current_version = kAppVersion;
  std::string target;          // platform key in the manifest, e.g. "linux-x86_64"
  uint64_t max_package_bytes = 512ull << 20;
};

/** The settings chosen at build time, overridden by LARKO_UPDATER_ENDPOINT / LARKO_UPDATER_PUBKEY in the environment. */
UpdaterConfig updater_config_from_env();

struct UpdateInfo {
  std::string version, notes, date, url, signature;
};

/** A GET of `url` into memory: the body, or an error text. `on_chunk` sees (total or 0, chunk length). */
using HttpGet = std::function<std::variant<std::string, std::string>(
    const std::string& url, uint64_t max_bytes, const std::function<void(uint64_t, uint64_t)>& on_chunk)>;

/** The standard fetcher (libcurl; http and https only, certificates checked). */
HttpGet curl_http_get();

/** The offered update, none, or an error text (unreachable feed, bad manifest, signature not from our key). */
std::variant<std::optional<UpdateInfo>, std::string> check_for_update(const UpdaterConfig& cfg, const HttpGet& get);

/** Progress of a download: started (with the length, 0 when unknown), each chunk, finished. */
struct DownloadEvents {
  std::function<void(uint64_t)> started;
  std::function<void(uint64_t)> chunk;
  std::function<void()> finished;
};

/** Downloads the package and verifies it; the verified bytes or an error text. */
std::variant<std::string, std::string> download_update(const UpdaterConfig& cfg, const UpdateInfo& info,
                                                       const HttpGet& get, const DownloadEvents& ev);

/** Installs a verified package; this build has no installer format and says so. */
std::string install_update_error();

}  // namespace larko
