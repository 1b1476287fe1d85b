// File history and trash endpoints: read-only views of a vault's change log.
#include "api/json.h"
#include "api/server.h"
#include "api/sync_json.h"
#include "api/vaults.h"
#include "sync/engine.h"

namespace pelnik::api {

namespace {
constexpr int64_t kDefaultHistoryLimit = 50;
constexpr int64_t kMaxHistoryLimit = 200;

// vault_id of the query, owned by the user; on failure the 403 is written.
bool QueryVault(const Server& s, const Request& r, Response& w, int64_t* vaultID) {
  if (ParseInt64(r.Query("vault_id"), vaultID) != IntParse::kOk || !ownVault(s, r, *vaultID)) {
    writeErr(w, 403, "forbidden", "vault_id 无效或不属于你");
    return false;
  }
  return true;
}
}  // namespace

void Server::handleHistory(Request& r, Response& w) {
  if (!storeReady(*this, w)) return;
  int64_t vaultID = 0;
  if (!QueryVault(*this, r, w, &vaultID)) return;
  std::string path = r.Query("path");
  if (sync::ValidatePath(path)) {
    writeErr(w, 400, "invalid_path", "path 无效");
    return;
  }
  int64_t limit = 0;
  if (ParseInt64(r.Query("limit"), &limit) != IntParse::kOk || limit < 1 || limit > kMaxHistoryLimit)
    limit = kDefaultHistoryLimit;

  // The vault is the user's own (checked above), so sizes come from their blobs.
  std::vector<store::Version> versions;
  if (Err e = st->History(r.ctx, vaultID, r.userID, path, static_cast<int>(limit), &versions)) {
    writeErr(w, 500, "db_error", e.message());
    return;
  }
  ojson list = ojson::array();
  for (const auto& v : versions) list.push_back(HistoryVersionJSON(v));
  ojson body = ojson::object();
  body["versions"] = std::move(list);
  writeJSON(w, 200, body);
}

void Server::handleDeleted(Request& r, Response& w) {
  if (!storeReady(*this, w)) return;
  int64_t vaultID = 0;
  if (!QueryVault(*this, r, w, &vaultID)) return;
  std::vector<store::DeletedFile> rows;
  if (Err e = st->DeletedFiles(r.ctx, vaultID, r.userID, &rows)) {
    writeErr(w, 500, "db_error", e.message());
    return;
  }
  ojson list = ojson::array();
  for (const auto& d : rows) {
    // A path deleted without ever having had content is no trash entry.
    if (!d.BlobHash || d.BlobHash->empty()) continue;
    list.push_back(DeletedFileJSON(d));
  }
  ojson body = ojson::object();
  body["files"] = std::move(list);
  writeJSON(w, 200, body);
}

}  // namespace pelnik::api
