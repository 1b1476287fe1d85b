#include "sync/engine.h"

#include "auth/auth.h"

namespace pelnik::sync {

namespace {
int kInvalidPathTag;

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

Err ApplyPush(const Ctx& ctx, store::Tx& tx, int64_t vaultID, int64_t userID,
              const std::string& deviceID, const PushChange& c, PushResult* out) {
  *out = PushResult{};
  if (ValidatePath(c.path)) {
    *out = Rejected(c, "invalid_path");
    return Err();
  }
  const bool isDelete = c.op == "delete";
  if (!isDelete && c.op != "upsert") {
    *out = Rejected(c, "invalid_op");
    return Err();
  }
  if (!isDelete && (!c.blob_hash || c.blob_hash->empty())) {
    *out = Rejected(c, "missing_blob_hash");
    return Err();
  }

  // Replay: only a real client id identifies a change.
  if (!c.client_change_id.empty()) {
    bool seen = false;
    if (Err e = tx.ChangeExists(ctx, deviceID, c.client_change_id, &seen)) return e;
    if (seen) {
      int64_t ver = 0;
      std::optional<std::string> hash;
      if (Err e = tx.CurrentVersion(ctx, vaultID, c.path, &ver, &hash)) return e;
      out->client_change_id = c.client_change_id;
      out->status = "accepted";
      out->version = ver;
      out->server_blob_hash = hash;
      return Err();
    }
  }

  int64_t headVer = 0;
  std::optional<std::string> headHash;
  if (Err e = tx.CurrentVersion(ctx, vaultID, c.path, &headVer, &headHash)) return e;
  if (c.base_version != headVer) {
    out->client_change_id = c.client_change_id;
    out->status = "conflict";
    out->server_version = headVer;
    out->server_blob_hash = headHash;
    return Err();
  }

  if (!isDelete) {
    bool have = false;
    if (Err e = tx.BlobExists(ctx, *c.blob_hash, userID, &have)) return e;
    if (!have) {
      *out = Rejected(c, "unknown_blob");
      return Err();
    }
  }

  const int64_t next = headVer + 1;
  store::Head h;
  h.VaultID = vaultID;
  h.Path = c.path;
  h.Version = next;
  h.BlobHash = c.blob_hash;
  h.Deleted = isDelete;
  if (Err e = tx.UpsertHead(ctx, h)) return e;

  store::Change entry;
  entry.VaultID = vaultID;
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
  if (Err e = tx.AppendChange(ctx, &entry)) return e;

  out->client_change_id = c.client_change_id;
  out->status = "accepted";
  out->version = next;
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
