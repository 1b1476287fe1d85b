// The PostgreSQL back-end of Store, on libpqxx with a connection pool of its
// own (libpqxx has none).
//
// Pool: at most max(8, 2 x cores) connections, opened on demand and kept
// idle for reuse. A connection that broke while in use, or that the server
// closed while it sat idle, is dropped and later replaced by a new one.
// Unless the connection string (or PGCONNECT_TIMEOUT) says otherwise, a
// connection attempt gives up after 10 s.
//
// Cancellation: a statement that runs for a request whose context is
// cancelled gets a cancel request (a watchdog thread polls the contexts), so
// a push waiting for a lock stops waiting when its client goes away. Commit
// and Rollback are never interrupted; a transaction whose own context is gone
// does not commit.
//
// Transactions run at the database's default isolation (read committed).
// Push serialisation rests on two transaction-scoped advisory locks:
// - the vault lock, taken by the first Tx operation that names a vault
//   (CurrentVersion, UpsertHead or AppendChange; PushReads with the owner
//   check takes it only once the vault is found to be the user's). It
//   serialises the push
//   transactions of one vault, so that change-log ids of a vault are taken
//   and committed in the same order and a puller reading by cursor never
//   skips an entry that commits after a later one. Pushes into different
//   vaults still run in parallel.
// - the head lock on (vault, path), taken by CurrentVersion before it reads
//   the head, also for a path without a head yet. CurrentVersions takes the
//   locks of a whole batch in one statement, sorted by their keys, so that
//   two batches sharing paths take them in the same order.
// The vault lock uses the single-bigint advisory key space (the vault id);
// head locks use the two-int4 key space (a hash of the vault and one of 256
// slots of its paths, so that a huge push cannot fill the server's lock
// table);
// the two spaces never collide. The vault lock is always taken first.
#pragma once
#include <memory>
#include <string>

#include "store/store.h"

namespace pelnik::store {

// Parses the connection string (key=value or a postgresql:// URI; a
// malformed one gives "parse db url: ..."), builds the pool and opens one
// connection ("ping db: ..." when that fails).
Err ConnectPG(const Ctx& ctx, const std::string& connString, std::unique_ptr<Store>* out);

}  // namespace pelnik::store
