// Credentials of the sync server: Argon2id password hashes, HS256 access
// tokens (JSON Web Tokens) and random refresh tokens.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/err.h"
#include "util/timefmt.h"

namespace pelnik::auth {

// Lifetime of an access token and of a refresh token, in seconds.
inline constexpr int64_t kAccessTTL = 900;
inline constexpr int64_t kRefreshTTL = 30 * 24 * 3600;

// Encodes a fresh Argon2id hash of the password (16-byte random salt,
// t=3, m=PasswordHashMemoryKiB() (65536 KiB by default), p=1, 32-byte key) as
// "$argon2id$v=19$m=65536,t=3,p=1$<salt>$<key>" (97 characters).
// Only when the random source or the 64 MiB allocation fails, the result is
// empty; an empty text never verifies.
std::string HashPassword(const std::string& password);

// Memory of new hashes, in KiB. The default is the one to run with; a lower
// value (PELNIK_PASSWORD_HASH_MEMORY_KIB) only serves test runs, which
// hash hundreds of passwords. Hashes already stored verify with their own
// parameters whatever this says.
inline constexpr uint32_t kDefaultHashMemoryKiB = 64 * 1024;
inline constexpr uint32_t kMinHashMemoryKiB = 64;
uint32_t PasswordHashMemoryKiB();
// False (and nothing changed) outside kMinHashMemoryKiB .. 1 GiB.
bool SetPasswordHashMemoryKiB(uint64_t kib);
// "m=<memory>,t=3,p=1": the parameters HashPassword writes now.
std::string PasswordHashParams();

// True only when `encoded` is a well-formed Argon2id hash text and the
// password derives the same key with the salt and parameters it carries.
// Parameters beyond what this server could ever afford (memory above 1 GiB,
// more than 64 passes) are refused instead of tried.
bool VerifyPassword(const std::string& password, const std::string& encoded);

// Signs and checks access tokens with the bytes of the server's secret.
// Read-only after construction: safe to share between threads.
class Manager {
 public:
  explicit Manager(std::string secret, Clock clock = Now);

  // A token for the user, valid for kAccessTTL seconds from now. Fails only
  // when signing fails (an empty secret is refused).
  Err IssueAccess(int64_t userID, std::string* token) const;

  // Checks signature (HS256, HS384 or HS512 under the secret), "exp" and
  // "nbf" against the clock, and reads the user id from "sub".
  Err ParseAccess(const std::string& token, int64_t* userID) const;

 private:
  std::string secret_;
  Clock clock_;
};

// A new refresh token (64 lower-case hex characters from 32 random bytes)
// and its expiry, kRefreshTTL seconds from the clock's now. Fails only when
// the random source does; the token is then left empty and must not be used.
[[nodiscard]] Err NewRefreshToken(const Clock& clock, std::string* token, Time* expiry);

// Lower-case hex SHA-256 of the data (64 characters).
std::string Sha256Hex(std::string_view data);
// What the store keeps instead of a refresh token: its SHA-256 in hex.
std::string TokenDigest(const std::string& token);
// n bytes from the operating system's cryptographic random source; false on
// failure (out is then untouched).
bool RandomBytes(size_t n, std::string* out);
// Two lower-case hex digits per byte, high nibble first.
std::string HexLower(std::string_view bytes);

}  // namespace pelnik::auth
