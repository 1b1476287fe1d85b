/*
 * Reads minisign public keys and signatures from text and checks them with OpenSSL's EVP calls.
 * Text goes through trimming, line splitting and Base64 decoding into fixed-size structs, and both
 * parsers return either the struct or an error text. Checking has two stages: the signer stage
 * needs only the parsed signature and key, so it can run before a package is downloaded, and the
 * full check repeats it before verifying the data. Nothing is shared between calls.
 */
#include "updater/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace larko::minisign {

namespace {

// Needs 64 readable bytes at `sig`. Ed25519 is a one-shot scheme in OpenSSL, so no digest is named
// at init and the whole message goes in at once. Only a return of exactly 1 counts as verified,
// since OpenSSL reports errors with other values.
bool ed25519_verify(const std::array<uint8_t, 32>& pk, const uint8_t* sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Returns the 64 raw digest bytes, not hex, because they are themselves the message that a
// prehashed signature covers.
std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), 64);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The file's lines without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // A line end at the very end of the text adds no empty last line, which matters because the
  // parsers compare exact line counts.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding is accepted only in the last two places of the final group; once one "=" is seen,
      // a further ordinary character fails the whole input.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0, ++pad;
      } else {
        if (pad) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, and each "=" drops one output byte. "QQ==" gives 16, 16, 0,
    // 0, so n is 0x410000 and the single byte 0x41 ("A") comes out.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::variant<PublicKey, std::string> parse_public_key(std::string_view text) {
  // A release configuration may carry the whole key file as one Base64 text
  // (comment line and key line), as it does for signatures.
  std::string decoded;
  text = trim(text);
  if (text.find('\n') == std::string_view::npos) {
    auto d = base64_decode(text);
    // A bare key line can be valid Base64 too, so successful decoding is not enough: only a
    // decoded text with the comment prefix replaces the input. `decoded` must outlive `text` and
    // the line views, which point into it.
    if (d && d->rfind("untrusted comment:", 0) == 0) {
      decoded = std::move(*d);
      text = trim(decoded);
    }
  }
  auto lines = lines_of(text);
  std::string_view b64;
  if (lines.size() == 1)
    b64 = trim(lines[0]);
  else if (lines.size() == 2 && lines[0].rfind("untrusted comment:", 0) == 0)
    b64 = trim(lines[1]);
  else
    return std::string("公钥格式不对");
  auto raw = base64_decode(b64);
  // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte key, hence the copy
  // offsets 2 and 10.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::string("公钥格式不对");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

std::variant<Signature, std::string> parse_signature(std::string_view text) {
  std::string decoded;
  text = trim(text);
  // Without the comment prefix the text can only be the Base64 form of the whole signature file,
  // so a failed decode ends the parse.
  if (text.rfind("untrusted comment:", 0) != 0) {
    auto d = base64_decode(text);
    if (!d) return std::string("签名格式不对");
    decoded = std::move(*d);
    text = trim(decoded);
  }
  auto lines = lines_of(text);
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind("trusted comment: ", 0) != 0)
    return std::string("签名格式不对");
  auto raw = base64_decode(trim(lines[1]));
  auto global = base64_decode(trim(lines[3]));
  // The first blob is 2 + 8 + 64 bytes: algorithm mark, key id, signature. The second is the bare
  // 64-byte global signature.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::string("签名格式不对");
  Signature s;
  // The marks differ only in the case of the second letter: "Ed" signs the data itself, "ED" its
  // BLAKE2b-512 digest.
  if (raw->compare(0, 2, "Ed") == 0)
    s.prehashed = false;
  else if (raw->compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else
    return std::string("签名算法不受支持");
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.sig.data(), raw->data() + 10, 64);
  // 17 is the length of "trusted comment: ". The rest is kept untrimmed, because the global
  // signature covers these exact bytes.
  s.trusted_comment = std::string(lines[2].substr(17));
  std::memcpy(s.global_sig.data(), global->data(), 64);
  return s;
}

std::string check_signer(const Signature& sig, const PublicKey& key) {
  // Comparing ids first gives a clearer message for a wrong key; the id alone proves nothing, the
  // signature check below does.
  if (sig.key_id != key.key_id) return "签名不是用受信任的密钥做的（密钥编号不符）";
  // The trusted comment is covered by the global signature over signature + comment.
  std::string msg(reinterpret_cast<const char*>(sig.sig.data()), 64);
  msg += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_sig.data(), msg)) return "签名的可信注释被改动过";
  return {};
}

std::string verify(std::string_view data, const Signature& sig, const PublicKey& key) {
  if (auto e = check_signer(sig, key); !e.empty()) return e;
  bool ok;
  if (sig.prehashed) {
    // A failed digest leaves `h` empty and so ends as a failed verification.
    auto h = blake2b512(data);
    ok = h && ed25519_verify(key.key, sig.sig.data(), *h);
  } else {
    ok = ed25519_verify(key.key, sig.sig.data(), data);
  }
  return ok ? std::string() : std::string("更新包的签名不对");
}

}  // namespace larko::minisign
