// Vault endpoints: list, create, rename, delete.
#include "api/vaults.h"

#include <mutex>

#include "api/hub.h"
#include "api/json.h"
#include "api/sync_json.h"

namespace pelnik::api {

// The owned flag is read only after the store call reports no error, so a failed lookup gives the
// same false as a vault of another user.
bool ownVault(const Server& s, const Request& r, int64_t vaultID) {
  bool owned = false;
  if (s.st == nullptr) return false;
  if (Err e = s.st->VaultOwnedBy(r.ctx, vaultID, r.userID, &owned)) return false;
  return owned;
}

namespace {
// Guards observer, which SetDirtyObserver may replace while request threads are inside
// NotifyDirty.
std::mutex observerMu;
DirtyObserver observer;
}  // namespace

bool storeReady(const Server& s, Response& w) {
  if (s.st != nullptr) return true;
  writeErr(w, 500, "db_error", "store unavailable");
  return false;
}

// The hub hears first, then the observer. The observer is copied under the lock and called after
// its release, so a callback may itself call SetDirtyObserver without deadlocking. Without a hub
// or an observer that step is skipped.
void NotifyDirty(const Server& s, int64_t userID, int64_t vaultID, const std::string& origin) {
  if (s.hub != nullptr) s.hub->BroadcastDirty(userID, vaultID, origin);
  DirtyObserver fn;
  {
    std::lock_guard<std::mutex> lk(observerMu);
    fn = observer;
  }
  if (fn) fn(userID, vaultID, origin);
}

// A NotifyDirty call that took its copy before this swap can still run the old observer after this
// function has returned.
void SetDirtyObserver(DirtyObserver fn) {
  std::lock_guard<std::mutex> lk(observerMu);
  observer = std::move(fn);
}

namespace {
// {id} as a signed 64-bit integer; on failure the 400 is written.
bool PathID(const Request& r, Response& w, int64_t* id) {
  // Both kSyntax and kRange are refused, so the clamped bound left by an overlong number is never
  // used as an id. A sign is accepted: "-5" passes here as -5 and is left to the store to not
  // find.
  if (ParseInt64(r.Param("id"), id) != IntParse::kOk) {
    writeErr(w, 400, "bad_request", "id 无效");
    return false;
  }
  return true;
}
}  // namespace

void Server::handleVaultList(Request& r, Response& w) {
  if (!storeReady(*this, w)) return;
  std::vector<store::Vault> vaults;
  if (Err e = st->ListVaults(r.ctx, r.userID, &vaults)) {
    writeErr(w, 500, "db_error", e.message());
    return;
  }
  ojson list = ojson::array();
  for (const auto& v : vaults) {
    ojson o = ojson::object();
    o["id"] = v.ID;
    o["name"] = v.Name;
    o["created_at"] = FormatRFC3339Nano(v.CreatedAt);
    list.push_back(std::move(o));
  }
  // Both queries finish before any success body is written, so a failure here still yields a plain
  // 500 and not half a list.
  std::vector<int64_t> deleted;
  if (Err e = st->ListDeletedVaultIDs(r.ctx, r.userID, &deleted)) {
    writeErr(w, 500, "db_error", e.message());
    return;
  }
  ojson body = ojson::object();
  // Set before the loop so that a user without deleted vaults still gets the member, as an empty
  // array.
  body["deleted"] = ojson::array();
  for (int64_t id : deleted) body["deleted"].push_back(id);
  body["vaults"] = std::move(list);
  writeJSON(w, 200, body);
}

void Server::handleVaultCreate(Request& r, Response& w) {
  if (!storeReady(*this, w)) return;
  std::string name;
  if (!decodeBody(w, r, [&](Fields& f) { name = f.Str("name"); })) return;
  if (!StorableText(name)) {
    writeErr(w, 400, "bad_request", "name 含有无效字符");
    return;
  }
  // Trimming serves only the emptiness test here: " Notes " is stored and echoed with its blanks,
  // while handleVaultRename stores "Notes".
  if (TrimSpace(name).empty()) {
    writeErr(w, 400, "bad_request", "name 不能为空");
    return;
  }
  int64_t id = 0;
  if (Err e = st->CreateVault(r.ctx, r.userID, name, &id)) {
    writeErr(w, 500, "db_error", e.message());
    return;
  }
  ojson body = ojson::object();
  body["id"] = id;
  body["name"] = name;
  writeJSON(w, 201, body);
}

void Server::handleVaultRename(Request& r, Response& w) {
  if (!storeReady(*this, w)) return;
  int64_t id = 0;
  if (!PathID(r, w, &id)) return;
  std::string name;
  if (!decodeBody(w, r, [&](Fields& f) { name = f.Str("name"); })) return;
  if (!StorableText(name)) {
    writeErr(w, 400, "bad_request", "name 含有无效字符");
    return;
  }
  std::string trimmed = TrimSpace(name);
  if (trimmed.empty()) {
    writeErr(w, 400, "bad_request", "name 不能为空");
    return;
  }
  // The user id goes along with the vault id, so no separate ownVault call is made. A no-rows
  // error becomes one 404 for both a missing vault and someone else's.
  if (Err e = st->RenameVault(r.ctx, id, r.userID, trimmed)) {
    if (e.Is(store::ErrNoRows))
      writeErr(w, 404, "not_found", "vault 不存在或不属于你");
    else
      writeErr(w, 500, "db_error", e.message());
    return;
  }
  ojson body = ojson::object();
  body["id"] = id;
  body["name"] = trimmed;
  writeJSON(w, 200, body);
}

void Server::handleVaultDelete(Request& r, Response& w) {
  if (!storeReady(*this, w)) return;
  int64_t id = 0;
  if (!PathID(r, w, &id)) return;
  // Must succeed before the notice below goes out; on an error the handler returns without telling
  // any device.
  if (Err e = st->DeleteVault(r.ctx, id, r.userID)) {
    if (e.Is(store::ErrNoRows))
      writeErr(w, 404, "not_found", "vault 不存在或不属于你");
    else
      writeErr(w, 500, "db_error", e.message());
    return;
  }
  // Origin: the deleting device when it named itself; otherwise all devices hear it.
  NotifyDirty(*this, r.userID, id, r.Header("X-Device-Id"));
  ojson body = ojson::object();
  body["deleted"] = id;
  writeJSON(w, 200, body);
}

}  // namespace pelnik::api
