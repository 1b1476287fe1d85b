#include "sync/engine.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "auth/auth.h"

namespace pelnik::sync {

namespace {
int kInvalidPathTag;
int kNotOwnedTag;

PushResult Rejected(const PushChange& c, const char* reason) {
  PushResult r;
  r.client_change_id = c.client_change_id;
  r.status = "rejected";
  r.reason = reason;
  return r;
}

// A log id for a change that came without one: an empty id is no idempotency
// key, so each such change gets its own and is never taken for a replay.
Err ServerChangeID(std::string* out) {
  std::string raw;
  if (!auth::RandomBytes(16, &raw)) return Err("random source unavailable");
  *out = "srv-" + auth::HexLower(raw);
  return Err();
}
}  // namespace

const Err ErrInvalidPath = MakeSentinel("sync: invalid path", &kInvalidPathTag);
const Err ErrNotOwned = MakeSentinel("sync: vault not owned", &kNotOwnedTag);

Err ValidatePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return ErrInvalidPath;
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
    return ErrInvalidPath;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view piece(path.data() + start,
                           (slash == std::string::npos ? path.size() : slash) - start);
    if (piece.empty() || piece == "." || piece == "..") return ErrInvalidPath;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return Err();
}

namespace {
// The index of `key` in a sorted vector of distinct texts that holds it.
size_t IndexOf(const std::vector<std::string>& sorted, const std::string& key) {
  return static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), key) - sorted.begin());
}

void SortUnique(std::vector<std::string>* v) {
  std::sort(v->begin(), v->end());
  v->erase(std::unique(v->begin(), v->end()), v->end());
}
}  // namespace

Err ApplyPushBatch(const Ctx& ctx, store::Tx& tx, int64_t vaultID, int64_t userID,
                   const std::string& deviceID, const std::vector<PushChange>& changes,
                   std::vector<PushResult>* out, bool checkOwner) {
  out->clear();
  std::vector<PushResult> results(changes.size());
  // Rules 1-3 need no store; the rest read what the batch needs up front.
  std::vector<char> live(changes.size(), 0);
  std::vector<std::string> paths, ids, hashes;
  // Client ids met so far in this batch, whatever became of their changes.
  std::unordered_set<std::string_view> batchIDs;
  batchIDs.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    const PushChange& c = changes[i];
    const bool repeated =
        !c.client_change_id.empty() && !batchIDs.insert(c.client_change_id).second;
    if (ValidatePath(c.path)) {
      results[i] = Rejected(c, "invalid_path");
      continue;
    }
    const bool isDelete = c.op == "delete";
    if (!isDelete && c.op != "upsert") {
      results[i] = Rejected(c, "invalid_op");
      continue;
    }
    if (!isDelete && (!c.blob_hash || c.blob_hash->empty())) {
      results[i] = Rejected(c, "missing_blob_hash");
      continue;
    }
    // One id names one change: a second change under an id this batch has
    // already used would otherwise be taken for a replay and silently lost.
    if (repeated) {
      results[i] = Rejected(c, "duplicate_change_id");
      continue;
    }
    live[i] = 1;
    paths.push_back(c.path);
    // Only a real client id identifies a change.
    if (!c.client_change_id.empty()) ids.push_back(c.client_change_id);
    if (!isDelete) hashes.push_back(*c.blob_hash);
  }
  if (paths.empty()) {
    if (checkOwner) {
      bool owned = false;
      if (Err e = tx.VaultOwned(ctx, vaultID, userID, &owned)) return e;
      if (!owned) return ErrNotOwned;
    }
    *out = std::move(results);
    return Err();
  }
  SortUnique(&paths);
  SortUnique(&ids);
  SortUnique(&hashes);

  // Heads first: on PostgreSQL this takes the locks, so the replay check
  // below also sees a retry of this very batch that committed meanwhile.
  std::vector<store::Head> heads;
  if (ctx.Cancelled()) return Err("context canceled");
  std::vector<bool> seen, haveBlob;
  bool owned = true;
  if (Err e = tx.PushReads(ctx, vaultID, userID, deviceID, paths, ids, hashes, &heads, &seen, &haveBlob,
                           checkOwner ? &owned : nullptr))
    return e;
  if (!owned) return ErrNotOwned;
  if (heads.size() != paths.size() || seen.size() != ids.size() || haveBlob.size() != hashes.size())
    return Err("store: batch read gave a wrong number of rows");

  // The writes of the accepted changes, made together at the end: the log
  // entries in order and each touched head in its final state.
  std::vector<store::Change> entries;
  std::vector<char> touched(heads.size(), 0);
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!live[i]) continue;
    // A client that hung up gets nothing of its batch: stop, and the caller
    // rolls back.
    if (ctx.Cancelled()) return Err("context canceled");
    const PushChange& c = changes[i];
    PushResult& r = results[i];
    const size_t headAt = IndexOf(paths, c.path);
    store::Head& head = heads[headAt];
    const size_t idAt = c.client_change_id.empty() ? ids.size() : IndexOf(ids, c.client_change_id);
    r.client_change_id = c.client_change_id;

    if (idAt < ids.size() && seen[idAt]) {  // a replay: nothing is written
      r.status = "accepted";
      r.version = head.Version;
      r.server_blob_hash = head.BlobHash;
      continue;
    }
    if (c.base_version != head.Version) {
      r.status = "conflict";
      r.server_version = head.Version;
      r.server_blob_hash = head.BlobHash;
      continue;
    }
    const bool isDelete = c.op == "delete";
    if (!isDelete && !haveBlob[IndexOf(hashes, *c.blob_hash)]) {
      r = Rejected(c, "unknown_blob");
      continue;
    }

    const int64_t next = head.Version + 1;
    head.Version = next;
    head.BlobHash = c.blob_hash;
    head.Deleted = isDelete;
    touched[headAt] = 1;

    store::Change entry;
    entry.VaultID = vaultID;
    entry.UserID = userID;
    entry.DeviceID = deviceID;
    entry.ClientID = c.client_change_id;
    if (entry.ClientID.empty()) {
      if (Err e = ServerChangeID(&entry.ClientID)) return e;
    }
    entry.Path = c.path;
    entry.Op = c.op;
    entry.BlobHash = c.blob_hash;
    entry.Version = next;
    entry.BaseVer = c.base_version;
    entries.push_back(std::move(entry));

    r.status = "accepted";
    r.version = next;
  }
  if (!entries.empty()) {
    std::vector<store::Head> final;
    for (size_t k = 0; k < heads.size(); ++k)
      if (touched[k]) final.push_back(heads[k]);
    if (ctx.Cancelled()) return Err("context canceled");
    if (Err e = tx.PushWrites(ctx, final, &entries)) return e;
  }
  *out = std::move(results);
  return Err();
}

Err ApplyPush(const Ctx& ctx, store::Tx& tx, int64_t vaultID, int64_t userID,
              const std::string& deviceID, const PushChange& c, PushResult* out) {
  *out = PushResult{};
  std::vector<PushResult> results;
  if (Err e = ApplyPushBatch(ctx, tx, vaultID, userID, deviceID, {c}, &results)) return e;
  *out = std::move(results.front());
  return Err();
}

Err Pull(const Ctx& ctx, store::Store& st, int64_t vaultID, int64_t cursor, int limit,
         std::vector<Change>* out, int64_t* next) {
  out->clear();
  *next = cursor;
  std::vector<store::Change> rows;
  int64_t n = cursor;
  if (Err e = st.Pull(ctx, vaultID, cursor, limit, &rows, &n)) return e;
  out->reserve(rows.size());
  for (auto& row : rows) {
    Change c;
    c.seq = row.ID;
    c.path = std::move(row.Path);
    c.op = std::move(row.Op);
    c.blob_hash = std::move(row.BlobHash);
    c.version = row.Version;
    c.device_id = std::move(row.DeviceID);
    c.created_at = row.CreatedAt;
    out->push_back(std::move(c));
  }
  *next = n;
  return Err();
}

}  // namespace pelnik::sync
