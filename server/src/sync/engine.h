// The server's sync rules: acceptable vault paths, applying one pushed change
// with optimistic versions and replay detection, and reading a pull page.
// Writes no HTTP replies; the push/pull endpoints and the MCP write tool call it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace pelnik::sync {

extern const Err ErrInvalidPath;
extern const Err ErrNotOwned;  // "sync: vault not owned"

// One change a device sends.
struct PushChange {
  std::string client_change_id;
  std::string path;
  std::string op;  // "upsert" or "delete"
  std::optional<std::string> blob_hash;
  int64_t base_version = 0;
};

// The outcome of one change. Zero/empty members are left out on the wire.
struct PushResult {
  std::string client_change_id;
  std::string status;  // "accepted", "conflict", "rejected"
  int64_t version = 0;
  int64_t server_version = 0;
  std::optional<std::string> server_blob_hash;
  std::string reason;
};

// One pulled change-log entry.
struct Change {
  int64_t seq = 0;
  std::string path;
  std::string op;
  std::optional<std::string> blob_hash;
  int64_t version = 0;
  std::string device_id;
  Time created_at;
};

Err ValidatePath(const std::string& path);

// Applies one change inside the caller's open transaction. On error the
// result must not be sent and the caller rolls the whole batch back.
Err ApplyPush(const Ctx& ctx, store::Tx& tx, int64_t vaultID, int64_t userID,
              const std::string& deviceID, const PushChange& c, PushResult* out);

// Applies a device's batch of changes in order inside the caller's open
// transaction, each exactly as ApplyPush would one after another: a later
// change sees what the earlier ones of the batch wrote (a path repeated in the
// batch meets the first change's version). A client id that an earlier change
// of the same batch carried is rejected with "duplicate_change_id"; replays
// are changes of earlier requests by the same user and device. The replay check, the head reads and the blob
// checks of the whole batch are one store call each. *out gets one result per
// change, in order. On error (a store failure, or `ctx` cancelled between
// changes) the results must not be sent and the caller rolls back.
// With `checkOwner` the vault's owner check is made here, in the
// transaction (with the batch's reads where there are any): ErrNotOwned when
// vaultID is not a live vault of userID, and nothing is written.
Err ApplyPushBatch(const Ctx& ctx, store::Tx& tx, int64_t vaultID, int64_t userID,
                   const std::string& deviceID, const std::vector<PushChange>& changes,
                   std::vector<PushResult>* out, bool checkOwner = false);

// One page of the vault's change log after `cursor`.
Err Pull(const Ctx& ctx, store::Store& st, int64_t vaultID, int64_t cursor, int limit,
         std::vector<Change>* out, int64_t* next);

}  // namespace pelnik::sync
