// The PostgreSQL back-end of Store.
#pragma once
#include <memory>
#include <string>

#include "store/store.h"

namespace pelnik::store {

// Parses the connection string ("parse db url: ..."), builds the pool and
// pings the database ("ping db: ...").
Err ConnectPG(const Ctx& ctx, const std::string& connString, std::unique_ptr<Store>* out);

}  // namespace pelnik::store
