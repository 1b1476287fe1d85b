// The change-notice hub: the user's connected devices (WebSocket clients)
// and the dirty notices sent to them after each commit that changes a vault.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace pelnik::api {

struct UpgradeSocket;

class Hub {
 public:
  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Sends {"event":"dirty","vault_id":N} to every connected client of the user
  // whose device id differs (byte for byte) from originDevice. Never blocks on
  // a slow client: a full queue drops the frame.
  void BroadcastDirty(int64_t userID, int64_t vaultID, const std::string& originDevice);

  // Takes over an upgraded HTTP connection as a client of userID/deviceID.
  void Accept(UpgradeSocket& conn, int64_t userID, const std::string& deviceID);

  // Number of connected clients (for tests and diagnostics).
  size_t ClientCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelnik::api
