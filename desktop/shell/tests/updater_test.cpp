/*
 * Exercises the updater and its minisign code with real signatures and real HTTP. Signer runs the
 * minisign command line in a temporary directory to make keys and signatures, and Feed serves a
 * fixed map of paths on a loopback port. The last test joins them: it signs a package, wraps the
 * signature in a manifest, serves both and lets the updater check and download. Tests that need
 * signatures are skipped when key generation fails. Results come back as variants in which index 0
 * holds the value and index 1 the error text.
 */
#include "updater/updater.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "updater/minisign.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string rather than an error, so callers have to
// judge the content themselves.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Keys and signatures made by Debian's minisign, as a release would be signed.
struct Signer {
  // Holds the key pairs "k" and "o" and the package being signed; the whole directory is removed
  // with the object.
  fs::path dir;
  bool ok = false;
  Signer() {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/larko-up-XXXXXX";
    dir = mkdtemp(tmpl);
    // -W makes keys without a password, which keeps minisign from waiting for input. The two
    // commands are joined with &&, so ok is true only when both pairs exist: "k" plays the trusted
    // signer, "o" a stranger.
    ok = std::system(("minisign -G -W -p " + (dir / "k.pub").string() + " -s " + (dir / "k.key").string() +
                      " >/dev/null 2>&1 && minisign -G -W -p " + (dir / "o.pub").string() + " -s " +
                      (dir / "o.key").string() + " >/dev/null 2>&1")
                         .c_str()) == 0;
  }
  ~Signer() { fs::remove_all(dir); }
  std::string pub(const char* which = "k") { return slurp(dir / (std::string(which) + ".pub")); }
  // Signs `data`; legacy = the plain (not prehashed) form.
  std::string sign(const std::string& data, bool legacy = false, const char* which = "k") {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before minisign opens it.
    std::ofstream(dir / "pkg", std::ios::binary) << data;
    // Each call reuses the same file names, so the signature of an earlier call is removed first
    // and cannot be taken for the new one.
    fs::remove(dir / "pkg.minisig");
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                      (dir / (std::string(which) + ".key")).string() + " -m " + (dir / "pkg").string() +
                      " -t 'larko-note 0.11.41' >/dev/null 2>&1";
    // An empty string stands for a failed signing run.
    if (std::system(cmd.c_str()) != 0) return {};
    return slurp(dir / "pkg.minisig");
  }
};

// A macro and not a function, because GTEST_SKIP returns from the function it is expanded in;
// inside a helper it would leave the helper and the test would go on.
#define NEED_MINISIGN(s) \
  if (!(s).ok) GTEST_SKIP() << "minisign not installed"

TEST(Minisign, VerifiesBothFormsAndRefusesTampering) {
  Signer s;
  NEED_MINISIGN(s);
  auto key = std::get<larko::minisign::PublicKey>(larko::minisign::parse_public_key(s.pub()));
  const std::string data = "package bytes \x01\x02 中文";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto text = s.sign(data, legacy);
    ASSERT_FALSE(text.empty());
    auto sig = std::get<larko::minisign::Signature>(larko::minisign::parse_signature(text));
    // Newer minisign signs a hash of the data and -l signs the data itself; the parser has to tell
    // the two apart from the signature text alone.
    EXPECT_EQ(sig.prehashed, !legacy);
    EXPECT_EQ(sig.trusted_comment, "larko-note 0.11.41");
    EXPECT_EQ(larko::minisign::verify(data, sig, key), "");
    EXPECT_EQ(larko::minisign::verify(data + "x", sig, key), "更新包的签名不对");
    auto other = std::get<larko::minisign::PublicKey>(larko::minisign::parse_public_key(s.pub("o")));
    EXPECT_EQ(larko::minisign::verify(data, sig, other), "签名不是用受信任的密钥做的（密钥编号不符）");
    // Copying the key number gets past the comparison that produced the message above, so this
    // call reaches the cryptographic check. Only a non-empty result is asked for, not a certain
    // text.
    other.key_id = key.key_id;  // same id, other key: the signatures do not hold
    EXPECT_NE(larko::minisign::verify(data, sig, other), "");
    auto tampered = text;
    // Base64 has no dots, so the match lies in a comment line and not in the signature data. The
    // replacement is also seven characters long; the text still parses and the package signature
    // still holds, which leaves the trusted comment as the one thing to fail.
    auto at = tampered.find("0.11.41");
    tampered.replace(at, 7, "9.99.99");
    auto tsig = std::get<larko::minisign::Signature>(larko::minisign::parse_signature(tampered));
    EXPECT_EQ(larko::minisign::verify(data, tsig, key), "签名的可信注释被改动过");
  }
  // The Base64 form of the signature file is read too.
  auto b64 = std::string();
  {
    auto text = s.sign(data);
    std::ofstream(s.dir / "sig.txt") << text;
    // -w0 turns off line wrapping, so the result is one unbroken line.
    std::system(("base64 -w0 " + (s.dir / "sig.txt").string() + " > " + (s.dir / "sig.b64").string()).c_str());
    b64 = slurp(s.dir / "sig.b64");
  }
  EXPECT_EQ(larko::minisign::parse_signature(b64).index(), 0u);
  for (const char* bad : {"", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA", "%%%%", "not base64!"})
    EXPECT_EQ(larko::minisign::parse_signature(bad).index(), 1u) << bad;
  EXPECT_EQ(larko::minisign::parse_public_key("RWQ=").index(), 1u);
  // The public key in each form a configuration carries it: the key file,
  // its bare key line, and the Base64 text of the whole file.
  std::system(("base64 -w0 " + (s.dir / "k.pub").string() + " > " + (s.dir / "k.b64").string()).c_str());
  const std::string file = s.pub(), whole = slurp(s.dir / "k.b64");
  // Everything after the first newline, that is the key file without its comment line.
  const std::string line = file.substr(file.find('\n') + 1);
  // 152 characters are 38 groups of four, which fits a key file of 112 to 114 bytes. Wrapped
  // output would contain newlines and miss this count.
  EXPECT_EQ(whole.size(), 152u) << whole;
  for (const std::string& form : {file, line, whole}) {
    auto k = larko::minisign::parse_public_key(form);
    ASSERT_EQ(k.index(), 0u) << form;
    EXPECT_EQ(std::get<0>(k).key, key.key);
  }
  // Base64 of something that is not a key file stays refused.
  EXPECT_EQ(larko::minisign::parse_public_key("dW50cnVzdGVkIGNvbW1lbnQ6IHgKQUFBQQo=").index(), 1u);
}

// Without the environment's overrides the updater uses what the build chose:
// the release manifest under ".../releases/latest/download/latest.json" over
// HTTPS, and the 152-character Base64 text of a minisign public-key file.
TEST(Updater, BuiltInEndpointAndKeyHaveTheReleaseShape) {
  // Variables set in the shell that runs the tests would otherwise hide the built-in values.
  unsetenv("LARKO_UPDATER_ENDPOINT");
  unsetenv("LARKO_UPDATER_PUBKEY");
  auto c = larko::updater_config_from_env();
  const std::string tail = "/releases/latest/download/latest.json";
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(c.endpoint.rfind("https://", 0), 0u) << c.endpoint;
  // Has to be an ASSERT: with a shorter endpoint the unsigned subtraction below would wrap and
  // substr would throw.
  ASSERT_GT(c.endpoint.size(), tail.size());
  EXPECT_EQ(c.endpoint.substr(c.endpoint.size() - tail.size()), tail) << c.endpoint;
  EXPECT_EQ(c.public_key.size(), 152u) << c.public_key;
  auto file = larko::minisign::base64_decode(c.public_key);
  ASSERT_TRUE(file.has_value()) << c.public_key;
  EXPECT_EQ(file->rfind("untrusted comment: minisign public key ", 0), 0u) << *file;
  EXPECT_EQ(larko::minisign::parse_public_key(c.public_key).index(), 0u);
  // The environment still overrides both.
  setenv("LARKO_UPDATER_ENDPOINT", "https://updates.test/x/releases/latest/download/latest.json", 1);
  // The override is a bare key line, not the 152-character form, and is expected back unchanged.
  setenv("LARKO_UPDATER_PUBKEY", "RWRmsfnLWiGqcf0K1XYEOje/+8TRsVNl9pBzDgU18Vtv/sw6koztaKIW", 1);
  c = larko::updater_config_from_env();
  EXPECT_EQ(c.endpoint, "https://updates.test/x/releases/latest/download/latest.json");
  EXPECT_EQ(c.public_key, "RWRmsfnLWiGqcf0K1XYEOje/+8TRsVNl9pBzDgU18Vtv/sw6koztaKIW");
  // The environment belongs to the whole process, and later tests call updater_config_from_env
  // too, so the overrides are taken away again.
  unsetenv("LARKO_UPDATER_ENDPOINT");
  unsetenv("LARKO_UPDATER_PUBKEY");
}

// version_newer is strict, so equal versions give false. Parts compare as numbers (9 is below 40),
// and missing parts do not stop a comparison ("0.12" beats "0.11.99"). A numeric suffix ranks
// above the plain version, "-2" being newer, while a word such as "-beta" ranks below it.
TEST(Updater, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {{"0.11.41", "0.11.40", true}, {"0.11.40", "0.11.40", false}, {"0.11.40-2", "0.11.40", true},
                        {"1.2.0-beta", "1.2.0", false}, {"0.12", "0.11.99", true},    {"0.11.9", "0.11.40", false},
                        {"1", "0.99.99", true}};
  for (const auto& c : cases) EXPECT_EQ(larko::version_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// A loopback HTTP server with fixed answers.
struct Feed {
  int sock = -1;
  uint16_t port = 0;
  // Fill this before start(): the server thread reads the map without a lock.
  std::map<std::string, std::string> files;
  std::thread th;
  std::atomic<bool> stop{false};
  Feed() {
    sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one and getsockname reads it back. url()
    // therefore works before start(), which the manifests need because they contain the package
    // address.
    bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(sock, 8);
  }
  // Connections are answered one after another on a single thread, each closed after one response.
  void start() {
    th = std::thread([this] {
      for (;;) {
        int c = accept(sock, nullptr, nullptr);
        if (c < 0 || stop) {
          if (c >= 0) close(c);
          return;
        }
        std::string req;
        char buf[4096];
        // A request may arrive in pieces, so reading goes on until the blank line that ends the
        // headers, or until the client closes.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        auto sp = req.find(' ');
        // Takes the text between the first two spaces. For "GET /pkg HTTP/1.1" sp is 3 and the
        // next space is at 8, so four characters from position 4 give "/pkg". An empty request
        // gives an empty path and ends as a 404.
        std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
        std::string resp;
        auto it = files.find(path);
        if (it == files.end())
          resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        else
          resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                 "\r\nConnection: close\r\n\r\n" + it->second;
        (void)write(c, resp.data(), resp.size());
        close(c);
      }
    });
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
  ~Feed() {
    // The flag is set before shutdown wakes the blocked accept(), so the thread finds it set and
    // returns. The join keeps the thread from outliving the members it uses; joinable() covers a
    // Feed that was never started.
    stop = true;
    shutdown(sock, SHUT_RDWR);
    close(sock);
    if (th.joinable()) th.join();
  }
};

// Only the signature is escaped, since it spans several lines; version and url go in as they are
// and must not contain quotes or backslashes. The platform key is the target of the running build,
// so the updater finds its own entry on any machine.
std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
  std::string esc;
  for (char c : sig) {
    if (c == '\n')
      esc += "\\n";
    else if (c == '"' || c == '\\')
      esc += std::string("\\") + c;
    else
      esc += c;
  }
  return R"({"version":")" + version + R"(","notes":"修复","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
         larko::updater_config_from_env().target + R"(":{"url":")" + url + R"(","signature":")" + esc + R"("}}})";
}

TEST(Updater, ChecksDownloadsAndVerifiesOverALoopbackFeed) {
  Signer s;
  NEED_MINISIGN(s);
  Feed feed;
  const std::string pkg(300000, 'p');
  auto good = s.sign(pkg);
  auto foreign = s.sign(pkg, false, "o");
  auto tampered = good;
  tampered.replace(tampered.find("0.11.41"), 7, "0.11.99");
  feed.files["/pkg"] = pkg;
  // One byte longer than the signed package; /swapped.json offers it with the signature of the
  // original.
  feed.files["/evil"] = pkg + "!";
  // The leading "v" is deliberate: the check below expects the version back without it. Together
  // with /same.json this works only while the version the updater compares against is at least
  // 0.11.40 and older than 0.11.41.
  feed.files["/latest.json"] = manifest("v0.11.41", feed.url("/pkg"), good);
  feed.files["/same.json"] = manifest("0.11.40", feed.url("/pkg"), good);
  feed.files["/foreign.json"] = manifest("0.11.41", feed.url("/pkg"), foreign);
  feed.files["/tampered.json"] = manifest("0.11.41", feed.url("/pkg"), tampered);
  feed.files["/swapped.json"] = manifest("0.11.41", feed.url("/evil"), good);
  feed.files["/garbage.json"] = "<html>";
  feed.start();

  auto cfg = larko::updater_config_from_env();
  cfg.public_key = s.pub();
  auto get = larko::curl_http_get();

  cfg.endpoint = feed.url("/latest.json");
  auto r = larko::check_for_update(cfg, get);
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
  auto info = std::get<0>(r);
  // Success with an empty optional means there is nothing newer, so the index alone does not prove
  // that an update was found.
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, "0.11.41");
  EXPECT_EQ(info->notes, "修复");
  uint64_t started = 0, bytes = 0;
  bool finished = false;
  // The start callback stores n + 1, so 0 can only mean it was never called, even if a length of 0
  // were reported. For this package 300001 is expected, while the chunk sizes must add up to
  // 300000.
  larko::DownloadEvents ev{[&](uint64_t n) { started = n + 1; }, [&](uint64_t n) { bytes += n; },
                           [&] { finished = true; }};
  auto d = larko::download_update(cfg, *info, get, ev);
  ASSERT_EQ(d.index(), 0u) << std::get<1>(d);
  EXPECT_EQ(std::get<0>(d), pkg);
  EXPECT_EQ(started, pkg.size() + 1);
  EXPECT_EQ(bytes, pkg.size());
  EXPECT_TRUE(finished);

  cfg.endpoint = feed.url("/same.json");
  r = larko::check_for_update(cfg, get);
  ASSERT_EQ(r.index(), 0u);
  EXPECT_FALSE(std::get<0>(r).has_value());

  // All four are refused by the check, before any download: wrong key, altered trusted comment, a
  // body that is not JSON, and a 404.
  for (const char* bad : {"/foreign.json", "/tampered.json", "/garbage.json", "/missing.json"}) {
    cfg.endpoint = feed.url(bad);
    r = larko::check_for_update(cfg, get);
    EXPECT_EQ(r.index(), 1u) << bad;
  }
  cfg.endpoint = feed.url("/foreign.json");
  EXPECT_EQ(std::get<1>(larko::check_for_update(cfg, get)), "更新签名无效：签名不是用受信任的密钥做的（密钥编号不符）");
  cfg.endpoint = feed.url("/tampered.json");
  EXPECT_EQ(std::get<1>(larko::check_for_update(cfg, get)), "更新签名无效：签名的可信注释被改动过");

  // A package swapped on the server: the download is refused after it arrived.
  cfg.endpoint = feed.url("/swapped.json");
  r = larko::check_for_update(cfg, get);
  // The check accepts this manifest because signature and key match; only the package bytes can
  // reveal the swap.
  ASSERT_EQ(r.index(), 0u);
  d = larko::download_update(cfg, *std::get<0>(r), get, {});
  ASSERT_EQ(d.index(), 1u);
  EXPECT_EQ(std::get<1>(d), "更新包校验失败：更新包的签名不对");

  // A package larger than allowed never completes.
  cfg.endpoint = feed.url("/latest.json");
  cfg.max_package_bytes = 1000;
  // Reuses the info from the first check, so the limit of 1000 against 300000 bytes is the only
  // thing that differs from the successful download.
  d = larko::download_update(cfg, *info, get, {});
  EXPECT_EQ(std::get<1>(d), "下载内容超出大小上限");
  EXPECT_FALSE(larko::install_update_error().empty());
}

}  // namespace
