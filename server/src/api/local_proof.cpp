// GET /api/v1/local/proof?challenge=<hex>: lets the desktop program that
// started this server as its local server tell it apart from any other
// program on the same port before it hands over the administrator's
// credential. The program gives the server a key (PELNIK_LOCAL_PROOF_KEY)
// that it keeps in its private data folder; the server answers a fresh
// challenge with an HMAC under that key, so a stranger on the port learns
// nothing it could answer with. Only loopback callers are answered, and a
// server without the key (every ordinary deployment) has no such route.
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <cctype>

#include "api/json.h"
#include "api/server.h"

namespace pelnik::api {

namespace {

bool IsLoopback(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

bool IsHex(const std::string& s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::string LocalProof(const std::string& key, const std::string& challenge) {
  static constexpr char kLabel[] = "larko-local-server-proof:";
  std::string msg = kLabel + challenge;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (key.empty() || HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size(), mac, &len) == nullptr)
    return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

void Server::handleLocalProof(Request& r, Response& w) {
  if (localProofKey.empty() || !IsLoopback(r.remoteAddr)) {
    WriteText(w, 404, "404 page not found\n");
    return;
  }
  std::string challenge = r.Query("challenge");
  if (challenge.size() < 32 || challenge.size() > 128 || !IsHex(challenge)) {
    writeErr(w, 400, "bad_challenge", "challenge 必须是 32 到 128 位十六进制");
    return;
  }
  w.Set("Cache-Control", "no-store");
  json body = json::object();
  body["proof"] = LocalProof(localProofKey, challenge);
  writeJSON(w, 200, body);
}

}  // namespace pelnik::api
