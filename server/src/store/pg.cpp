// Placeholder until the PostgreSQL store lands.
#include "store/pg.h"

namespace pelnik::store {
Err ConnectPG(const Ctx&, const std::string&, std::unique_ptr<Store>*) {
  return Err("ping db: PostgreSQL store not built yet");
}
}  // namespace pelnik::store
