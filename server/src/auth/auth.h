// Placeholder declarations; the auth package replaces this file.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/err.h"
#include "util/timefmt.h"

namespace pelnik::auth {

std::string HashPassword(const std::string& password);
bool VerifyPassword(const std::string& password, const std::string& encoded);

class Manager {
 public:
  explicit Manager(std::string secret, Clock clock = Now);
  Err IssueAccess(int64_t userID, std::string* token) const;
  Err ParseAccess(const std::string& token, int64_t* userID) const;

 private:
  std::string secret_;
  Clock clock_;
};

void NewRefreshToken(const Clock& clock, std::string* token, Time* expiry);
std::string Sha256Hex(std::string_view data);
std::string TokenDigest(const std::string& token);
bool RandomBytes(size_t n, std::string* out);
std::string HexLower(std::string_view bytes);

}  // namespace pelnik::auth
