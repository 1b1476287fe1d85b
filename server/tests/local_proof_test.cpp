// The loopback-only proof with which the local server shows the desktop
// program that started it that it is that server.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "api/server.h"

namespace pelnik::api {
namespace {

// Computes the expected proof independently with OpenSSL's HMAC-SHA256, checks LocalProof against
// it, then calls the handler with hand-built requests to see which callers receive it. Req fills
// in the remote address that a real connection would supply, since the handler decides by it.
Request Req(std::string remote, std::string query) {
  Request r;
  r.method = "GET";
  r.path = "/api/v1/local/proof";
  r.target = r.path + "?" + query;
  r.rawQuery = std::move(query);
  r.remoteAddr = std::move(remote);
  return r;
}

// Writes two lowercase digits per byte, high half first: 0xa5 gives "a5", and a 32-byte MAC gives
// 64 characters.
std::string Hex(const unsigned char* p, unsigned n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += k[p[i] >> 4], s += k[p[i] & 15];
  return s;
}

TEST(LocalProof, AnswersOnlyLoopbackCallersOfAServerWithTheKey) {
  // The key's 64 characters go into the HMAC as text; they are not decoded to 32 bytes first.
  const std::string key = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string challenge(64, 'a');
  unsigned char mac[32];
  unsigned len = 0;
  std::string msg = "larko-local-server-proof:" + challenge;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac,
       &len);
  const std::string want = Hex(mac, len);
  EXPECT_EQ(LocalProof(key, challenge), want);

  // A refused caller gets 404, and a bad challenge from an accepted one gets 400. Length alone
  // does not decide: 64 times 'a' passes while 64 times 'z', not a hex digit, fails.
  struct Case {
    std::string key, remote, query;
    int status;
  } cases[] = {
      {key, "127.0.0.1", "challenge=" + challenge, 200},
      {key, "::1", "challenge=" + challenge, 200},
      {key, "::ffff:127.0.0.1", "challenge=" + challenge, 200},
      {key, "192.168.1.9", "challenge=" + challenge, 404},  // not from this machine
      {key, "::ffff:10.0.0.2", "challenge=" + challenge, 404},
      {"", "127.0.0.1", "challenge=" + challenge, 404},  // an ordinary deployment has no such route
      {key, "127.0.0.1", "", 400},
      {key, "127.0.0.1", "challenge=abc", 400},
      {key, "127.0.0.1", "challenge=" + std::string(64, 'z'), 400},
      {key, "127.0.0.1", "challenge=" + std::string(129, 'a'), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " " + c.query + (c.key.empty() ? " (no key)" : ""));
    Server srv;
    srv.localProofKey = c.key;
    Request r = Req(c.remote, c.query);
    Response w;
    srv.handleLocalProof(r, w);
    EXPECT_EQ(w.status, c.status);
    // A refusal must not carry the proof anywhere in its body, whatever its status.
    if (c.status == 200) EXPECT_EQ(nlohmann::json::parse(w.body)["proof"], want);
    else EXPECT_EQ(w.body.find(want), std::string::npos);
  }
}

}  // namespace
}  // namespace pelnik::api
