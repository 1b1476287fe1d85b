// Push, pull and blob endpoints.
#include "api/json.h"
#include "api/server.h"
#include "api/sync_json.h"
#include "api/vaults.h"
#include "sync/engine.h"

namespace pelnik::api {

namespace {
constexpr size_t kMaxBlobBytes = 50 * 1024 * 1024;
constexpr int kDefaultPullLimit = 500;
constexpr int kMaxPullLimit = 1000;

}  // namespace

void Server::handlePush(Request& r, Response& w) {
  if (!storeReady(*this, w)) return;
  int64_t vaultID = 0;
  std::vector<sync::PushChange> changes;
  bool ok = decodeBody(w, r, [&](Fields& f) {
    vaultID = f.Int("vault_id");
    f.EachObject("changes", [&](Fields& c) { changes.push_back(DecodePushChange(c)); });
  });
  if (!ok) return;
  auto forbidden = [&] { writeErr(w, 403, "forbidden", "vault 不存在或不属于你"); };
  // Where the store is across a network the owner check goes with the
  // push's own reads, one round trip fewer; a request refused here for its
  // text still learns of a foreign vault first.
  const bool checkInTx = st->OwnerCheckInPush();
  if (!checkInTx && !ownVault(*this, r, vaultID)) {
    forbidden();
    return;
  }
  std::string device = r.Header("X-Device-Id");
  if (device.empty()) device = "unknown";
  // One rule on both stores: text that PostgreSQL cannot keep is refused.
  bool storable = StorableText(device);
  for (const auto& c : changes)
    storable = storable && StorableText(c.client_change_id) && (!c.blob_hash || StorableText(*c.blob_hash));
  if (!storable) {
    if (checkInTx && !ownVault(*this, r, vaultID)) {
      forbidden();
    } else if (!StorableText(device)) {
      writeErr(w, 400, "bad_request", "X-Device-Id 必须是不含 NUL 的 UTF-8 文本");
    } else {
      writeErr(w, 400, "bad_request", "client_change_id 或 blob_hash 含有无效字符");
    }
    return;
  }

  // Only the store work runs in the (possibly shared) transaction; the reply
  // is built after the commit. Any failure discards this request's batch,
  // and only it.
  std::vector<sync::PushResult> outcomes;
  Err failed = st->GroupWrite(r.ctx, [&](store::Tx& tx) -> Err {
    return sync::ApplyPushBatch(r.ctx, tx, vaultID, r.userID, device, changes, &outcomes, checkInTx);
  });
  if (failed.Is(sync::ErrNotOwned)) {
    forbidden();
    return;
  }
  if (failed) {
    writeErr(w, 500, "db_error", failed.message());
    return;
  }
  NotifyDirty(*this, r.userID, vaultID, device);
  w.status = 200;
  w.Set("Content-Type", "application/json; charset=utf-8");
  w.body = PushResponseJSON(outcomes);
}

void Server::handlePull(Request& r, Response& w) {
  if (!storeReady(*this, w)) return;
  int64_t vaultID = 0;
  if (ParseInt64(r.Query("vault_id"), &vaultID) != IntParse::kOk || !ownVault(*this, r, vaultID)) {
    writeErr(w, 403, "forbidden", "vault_id 无效或不属于你");
    return;
  }
  int64_t cursor = 0;
  if (ParseInt64(r.Query("cursor"), &cursor) == IntParse::kSyntax) cursor = 0;
  int64_t limit = 0;
  if (ParseInt64(r.Query("limit"), &limit) != IntParse::kOk || limit < 1 || limit > kMaxPullLimit)
    limit = kDefaultPullLimit;

  std::vector<sync::Change> page;
  int64_t next = cursor;
  if (Err e = sync::Pull(r.ctx, *st, vaultID, cursor, static_cast<int>(limit), &page, &next)) {
    writeErr(w, 500, "db_error", e.message());
    return;
  }
  w.status = 200;
  w.Set("Content-Type", "application/json; charset=utf-8");
  w.body = PullPageJSON(page, next);
}

void Server::handleBlobPut(Request& r, Response& w) {
  if (!storeReady(*this, w)) return;
  const std::string name = r.Param("hash");
  if (!StorableText(name)) {
    writeErr(w, 400, "bad_request", "hash 必须是不含 NUL 的 UTF-8 文本");
    return;
  }
  if (r.bodyTruncated || r.body.size() > kMaxBlobBytes) {
    writeErr(w, 413, "too_large", "单文件上限 50MB");
    w.close = true;  // the rest of the body was never read
    return;
  }
  if (Err e = st->PutBlob(r.ctx, name, r.userID, r.body)) {
    writeErr(w, 500, "db_error", e.message());
    return;
  }
  ojson body = ojson::object();
  body["hash"] = name;
  body["size"] = static_cast<int64_t>(r.body.size());
  writeJSON(w, 201, body);
}

void Server::handleBlobGet(Request& r, Response& w) {
  if (!storeReady(*this, w)) return;
  // Small blobs go out whole; a large one is read piece by piece as the
  // client takes it, so slow downloads of a 50 MiB blob hold a piece each.
  constexpr size_t kPiece = 1024 * 1024;
  const std::string hash = r.Param("hash");
  if (!StorableText(hash)) {
    writeErr(w, 400, "bad_request", "hash 必须是不含 NUL 的 UTF-8 文本");
    return;
  }
  std::string first;
  uint64_t size = 0;
  if (Err e = st->ReadBlobRange(r.ctx, hash, r.userID, 0, kPiece, &first, &size)) {
    if (e.Is(store::ErrNoRows))
      writeErr(w, 404, "not_found", "blob 不存在");
    else
      writeErr(w, 500, "db_error", e.message());
    return;
  }
  w.status = 200;
  w.Set("Content-Type", "application/octet-stream");
  w.Set("Content-Length", std::to_string(size));
  if (size <= first.size()) {
    w.body = std::move(first);
    return;
  }
  auto stream = std::make_shared<BodyStream>();
  stream->size = size;
  store::Store* store = st;
  const int64_t user = r.userID;
  // Blobs are named by their content: every piece comes from the same bytes
  // unless the blob is deleted meanwhile (then the reply breaks off).
  stream->read = [store, hash, user, size](uint64_t offset, size_t n, std::string* out) {
    uint64_t now = 0;
    if (store->ReadBlobRange(Ctx::Background(), hash, user, offset, n, out, &now)) return false;
    return now == size;
  };
  w.stream = std::move(stream);
}

}  // namespace pelnik::api
