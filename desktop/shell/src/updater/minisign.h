// Minisign signatures (Ed25519, plain and prehashed with BLAKE2b-512),
// checked with OpenSSL: the updater accepts a package only when its
// signature verifies under the configured public key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace larko::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> sig{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_sig{};
};

/** Standard Base64 (with padding) to bytes; nothing for anything else. */
std::optional<std::string> base64_decode(std::string_view text);

/** A public key from a ".pub" file's text or its bare Base64 line; the key or an error text. */
std::variant<PublicKey, std::string> parse_public_key(std::string_view text);

/** A ".minisig" file's text (or that text in Base64); the signature or an error text. */
std::variant<Signature, std::string> parse_signature(std::string_view text);

/**
 * Checks that `sig` was made by `key` (key id, then the trusted comment's
 * global signature). Does not look at the signed data. Empty on success, else
 * the reason.
 */
std::string check_signer(const Signature& sig, const PublicKey& key);

/** Verifies `data` fully: signer, comment and the signature over the data's bytes. Empty on success. */
std::string verify(std::string_view data, const Signature& sig, const PublicKey& key);

}  // namespace larko::minisign
