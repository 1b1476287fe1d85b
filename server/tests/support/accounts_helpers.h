// Accounts over HTTP for process-level tests: register, log in, refresh, and
// the administrator's session of a ServerProcess started with the defaults.
#pragma once
#include <cstdint>
#include <string>

namespace pelnik::testing {

// The administrator a ServerProcess gets unless its env says otherwise.
inline constexpr const char* kTestAdminEmail = "admin@larko.example";
inline constexpr const char* kTestAdminPassword = "admin-password-for-tests";

struct TestSession {
  int status = 0;           // HTTP status of the last call (200 on success)
  std::string body;         // its body
  std::string accessToken;  // "" unless status == 200
  std::string refreshToken;
  int64_t userID = 0;
  bool ok() const { return status == 200 && !accessToken.empty(); }
};

// POST /api/v1/auth/login.
TestSession Login(int port, const std::string& email, const std::string& password);
// POST /api/v1/auth/refresh.
TestSession Refresh(int port, const std::string& refreshToken);
// POST /api/v1/auth/register; the HTTP status (201 on success), the new id in *userID.
int Register(int port, const std::string& email, const std::string& password,
             int64_t* userID = nullptr);
// Register (the server needs PELNIK_OPEN_REGISTRATION=true) then Login. The
// session's status is the register status when that was not 201.
TestSession RegisterAndLogin(int port, const std::string& email,
                             const std::string& password = "password-for-tests");
// Login as the default test administrator.
TestSession AdminLogin(int port);
// POST /api/v1/devices; the new device id, "" on failure.
std::string RegisterDevice(int port, const std::string& accessToken);

}  // namespace pelnik::testing
