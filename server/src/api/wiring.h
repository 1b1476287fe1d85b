// Builds the services that live beside the Server record for the process's
// lifetime (change-notice hub, pairing state) and points the record at them.
#pragma once
#include <memory>

#include "api/server.h"

namespace pelnik::api {

class Wiring {
 public:
  explicit Wiring(Server& srv);
  ~Wiring();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelnik::api
