/*
 * Finds, downloads and verifies updates, with the network access passed in as an HttpGet function.
 * A check fetches the manifest, compares versions and returns the package's address and signature
 * only if the signature names the configured key and its comment verifies. The download step takes
 * that result, fetches the package into memory and hands the bytes back only after the full
 * signature check. Errors travel as texts in the variants' second alternative, and installing is
 * answered with a fixed refusal text.
 */
#include "updater/updater.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "updater/minisign.h"

namespace larko {

namespace {

// Splits at "." and "-" and reads the leading digits of each piece, so "1.10.3rc1" gives 1, 10, 3.
// A piece that does not start with a digit counts as 0.
std::vector<uint64_t> version_parts(const std::string& v) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  // With `<=` an empty string still yields one part, 0, and so does the empty piece after a
  // trailing separator.
  while (start <= v.size()) {
    size_t end = v.find_first_of(".-", start);
    if (end == std::string::npos) end = v.size();
    uint64_t n = 0;
    for (size_t i = start; i < end && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10 + static_cast<uint64_t>(v[i] - '0');
    parts.push_back(n);
    start = end + 1;
  }
  return parts;
}

// Both chosen when the program is built (LARKO_UPDATER_ENDPOINT and
// LARKO_UPDATER_PUBKEY): the release manifest's address, and the Base64 text
// of the release key's public-key file (its secret half stays with whoever
// signs releases).
constexpr const char* kBuiltinEndpoint = LARKO_UPDATER_DEFAULT_ENDPOINT;
constexpr const char* kBuiltinPublicKey = LARKO_UPDATER_DEFAULT_PUBKEY;

// The result must equal a key under "platforms" in the manifest, or the check reports that no
// package exists for this platform.
std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux";
#endif
}

}  // namespace

bool version_newer(const std::string& candidate, const std::string& current) {
  auto a = version_parts(candidate), b = version_parts(current);
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

UpdaterConfig updater_config_from_env() {
  UpdaterConfig c;
  const char* e = std::getenv("LARKO_UPDATER_ENDPOINT");
  const char* k = std::getenv("LARKO_UPDATER_PUBKEY");
  // A variable that is set but empty counts as unset, so the built-in value stays in force.
  c.endpoint = e && *e ? e : kBuiltinEndpoint;
  c.public_key = k && *k ? k : kBuiltinPublicKey;
  c.target = platform_key();
  return c;
}

// Global curl setup runs once per process, however many getters are made. Each call of the
// returned function uses its own handle and blocks until the transfer ends.
HttpGet curl_http_get() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return [](const std::string& url, uint64_t max_bytes,
            const std::function<void(uint64_t, uint64_t)>& on_chunk) -> std::variant<std::string, std::string> {
    using R = std::variant<std::string, std::string>;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    // Both alternatives are std::string, so the index must be named to tell an error from a body.
    if (!h) return R(std::in_place_index<1>, "网络组件初始化失败");
    struct Sink {
      std::string body;
      uint64_t max;
      CURL* h;
      const std::function<void(uint64_t, uint64_t)>* on_chunk;
      bool too_big = false;
    } sink{{}, max_bytes, h.get(), &on_chunk};
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs.
    auto write = +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
      auto* s = static_cast<Sink*>(ud);
      size_t len = sz * n;
      // Tested before appending, so the body never grows past the limit. Returning 0 makes curl
      // abort the transfer, and the flag keeps the cause.
      if (s->body.size() + len > s->max) {
        s->too_big = true;
        return 0;
      }
      s->body.append(p, len);
      if (*s->on_chunk) {
        // curl reports -1 when the server gives no length; the callback then receives 0 as the
        // total.
        curl_off_t total = -1;
        curl_easy_getinfo(s->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        (*s->on_chunk)(total > 0 ? static_cast<uint64_t>(total) : 0, len);
      }
      return len;
    };
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
    // Turns HTTP statuses from 400 up into errors, so that an error page is not taken for a
    // manifest or package.
    curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 15L);
    // Gives up after 60 seconds below 1 byte per second. There is no limit on total time, so a
    // slow but moving download can finish.
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_USERAGENT, (std::string("larko-note-desktop/") + kAppVersion).c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(h.get());
    // Must come before the `rc` test: the abort also sets an error code, which would hide the real
    // reason behind a general write error.
    if (sink.too_big) return R(std::in_place_index<1>, "下载内容超出大小上限");
    if (rc != CURLE_OK) return R(std::in_place_index<1>, std::string("下载失败：") + curl_easy_strerror(rc));
    return R(std::in_place_index<0>, std::move(sink.body));
  };
}

std::variant<std::optional<UpdateInfo>, std::string> check_for_update(const UpdaterConfig& cfg, const HttpGet& get) {
  using R = std::variant<std::optional<UpdateInfo>, std::string>;
  auto key = minisign::parse_public_key(cfg.public_key);
  if (auto* e = std::get_if<std::string>(&key)) return R(std::in_place_index<1>, "更新公钥无效：" + *e);
  // The manifest may take up to 1 MiB (1 << 20 bytes); the empty function means no progress
  // reports.
  auto body = get(cfg.endpoint, 1 << 20, {});
  if (body.index() == 1) return R(std::in_place_index<1>, std::get<1>(body));
  // The `false` turns exceptions off, so bad JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(std::get<0>(body), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return R(std::in_place_index<1>, "更新清单不是有效的 JSON");
  // Missing and non-string fields both read as empty, so the checks below need only look at the
  // content.
  auto str = [&](const nlohmann::json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  UpdateInfo info;
  info.version = str(doc, "version");
  // "v1.4.0" becomes "1.4.0"; with the letter left in, version_parts would read the first part as
  // 0.
  if (!info.version.empty() && (info.version[0] == 'v' || info.version[0] == 'V')) info.version.erase(0, 1);
  if (info.version.empty()) return R(std::in_place_index<1>, "更新清单缺少版本号");
  info.notes = str(doc, "notes");
  info.date = str(doc, "pub_date");
  // Decided before the platform lookup, so a program that is up to date gets "no update" even if
  // the manifest lacks its platform.
  if (!version_newer(info.version, cfg.current_version)) return R(std::in_place_index<0>, std::nullopt);
  auto plats = doc.find("platforms");
  if (plats == doc.end() || !plats->is_object() || !plats->contains(cfg.target) || !(*plats)[cfg.target].is_object())
    return R(std::in_place_index<1>, "更新清单里没有这个平台（" + cfg.target + "）的安装包");
  const auto& p = (*plats)[cfg.target];
  info.url = str(p, "url");
  info.signature = str(p, "signature");
  if (info.url.rfind("https://", 0) != 0 && info.url.rfind("http://", 0) != 0)
    return R(std::in_place_index<1>, "更新清单里的下载地址无效");
  auto sig = minisign::parse_signature(info.signature);
  if (auto* e = std::get_if<std::string>(&sig)) return R(std::in_place_index<1>, "更新签名无效：" + *e);
  // Refuse at once a package signed by anyone else or with a changed comment.
  if (auto e = minisign::check_signer(std::get<minisign::Signature>(sig), std::get<minisign::PublicKey>(key));
      !e.empty())
    return R(std::in_place_index<1>, "更新签名无效：" + e);
  return R(std::in_place_index<0>, std::move(info));
}

std::variant<std::string, std::string> download_update(const UpdaterConfig& cfg, const UpdateInfo& info,
                                                       const HttpGet& get, const DownloadEvents& ev) {
  using R = std::variant<std::string, std::string>;
  // Key and signature are parsed before the request, so a malformed one costs no download.
  auto key = minisign::parse_public_key(cfg.public_key);
  if (auto* e = std::get_if<std::string>(&key)) return R(std::in_place_index<1>, "更新公钥无效：" + *e);
  auto sig = minisign::parse_signature(info.signature);
  if (auto* e = std::get_if<std::string>(&sig)) return R(std::in_place_index<1>, "更新签名无效：" + *e);
  bool first = true;
  auto body = get(info.url, cfg.max_package_bytes, [&](uint64_t total, uint64_t len) {
    // `started` fires once, just before the first chunk is reported, because the total is first
    // known there.
    if (first && ev.started) ev.started(total);
    first = false;
    if (ev.chunk) ev.chunk(len);
  });
  if (body.index() == 1) return body;
  // An empty body brings no chunk, so `started` is sent here to keep the order started, then
  // finished.
  if (first && ev.started) ev.started(0);
  // Marks the end of the transfer only; verification follows and can still turn the result into an
  // error.
  if (ev.finished) ev.finished();
  auto e = minisign::verify(std::get<0>(body), std::get<minisign::Signature>(sig), std::get<minisign::PublicKey>(key));
  if (!e.empty()) return R(std::in_place_index<1>, "更新包校验失败：" + e);
  return body;
}

std::string install_update_error() {
  return "这个 Linux 版本不能自己安装更新，请通过系统的软件包管理器更新";
}

}  // namespace larko
