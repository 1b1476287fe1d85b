// The storage interface. Everything the server keeps lives behind Store, with
// Tx for the push path. Back-ends: SQLiteStore (sqlite.h) and PGStore (pg.h).
//
// Contract (shared by both back-ends, checked by store_contract_test):
// - Every operation returns an Err; results go through out-parameters, which
//   are left untouched or emptied on failure.
// - ErrNoRows and ErrEmailExists are the only sentinel errors, reported only
//   where the operation tables say so; everything else is the database's
//   own error text.
// - Calling order for transactions: BeginTx, any number of Tx operations from
//   the same task, then exactly one Commit or Rollback. A second Commit or
//   Rollback does nothing and returns no error. Destroying an open Tx rolls it
//   back. While a Tx is open its holder must use only Tx operations.
// - Push transactions are serialised per head: once CurrentVersion has read a
//   head, no other transaction may change or create it until this one ends.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/ctx.h"
#include "util/err.h"
#include "util/timefmt.h"

namespace pelnik::store {

extern const Err ErrNoRows;       // "store: no rows"
extern const Err ErrEmailExists;  // "store: email already exists"

struct User {
  int64_t ID = 0;
  std::string Email;
  std::string PasswordHash;
};

struct Vault {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Name;
  Time CreatedAt;
};

struct Head {
  int64_t VaultID = 0;
  std::string Path;
  int64_t Version = 0;
  std::optional<std::string> BlobHash;
  bool Deleted = false;
};

// One entry of a vault's change log.
struct Change {
  int64_t ID = 0;  // sequence number and pull cursor
  int64_t VaultID = 0;
  std::string DeviceID;
  std::string ClientID;
  std::string Path;
  std::string Op;  // "upsert" or "delete"
  std::optional<std::string> BlobHash;
  int64_t Version = 0;
  int64_t BaseVer = 0;
  Time CreatedAt;
  // The vault's owner: (UserID, DeviceID, ClientID) is the replay key, so
  // one user's client ids never decide another's changes.
  int64_t UserID = 0;
};

// One entry of a file's history.
struct Version {
  int64_t Version = 0;
  std::string Op;
  std::optional<std::string> BlobHash;
  int64_t Size = 0;
  std::string DeviceID;
  Time CreatedAt;
};

// One trash entry.
struct DeletedFile {
  std::string Path;
  int64_t Version = 0;
  std::optional<std::string> BlobHash;
  int64_t Size = 0;
  Time DeletedAt;
};

struct MCPToken {
  int64_t ID = 0;
  std::string Name;
  std::string Prefix;
  Time CreatedAt;
  std::optional<Time> LastUsedAt;
};

class Tx {
 public:
  virtual ~Tx() = default;

  // Whether a vault of this user holds an entry with this device id and
  // client change id.
  virtual Err ChangeExists(const Ctx& ctx, int64_t userID, const std::string& deviceID,
                           const std::string& clientChangeID, bool* exists) = 0;
  // The head of (vault, path): version 0 and no hash when there is none.
  // Fixes the head until the transaction ends.
  virtual Err CurrentVersion(const Ctx& ctx, int64_t vaultID, const std::string& path,
                             int64_t* version, std::optional<std::string>* blobHash) = 0;
  virtual Err BlobExists(const Ctx& ctx, const std::string& hash, int64_t userID,
                         bool* exists) = 0;
  virtual Err UpsertHead(const Ctx& ctx, const Head& h) = 0;
  // Appends the entry; writes the new id into c->ID.
  virtual Err AppendChange(const Ctx& ctx, Change* c) = 0;
  virtual Err Commit() = 0;
  virtual Err Rollback() = 0;

  // Batch forms of the reads above, for a push of many changes: each is one
  // query per call on both back-ends. The defaults ask change by change.

  // (*found)[i] tells whether this user's device has an entry with
  // clientIDs[i], in any of the user's vaults.
  virtual Err ChangesExist(const Ctx& ctx, int64_t userID, const std::string& deviceID,
                           const std::vector<std::string>& clientIDs, std::vector<bool>* found) {
    std::vector<bool> got(clientIDs.size(), false);
    for (size_t i = 0; i < clientIDs.size(); ++i) {
      bool e = false;
      if (Err err = ChangeExists(ctx, userID, deviceID, clientIDs[i], &e)) return err;
      got[i] = e;
    }
    *found = std::move(got);
    return Err();
  }
  // (*heads)[i] is the head of (vault, paths[i]): Path and VaultID set,
  // version 0 and no hash when there is none. Fixes every one of these heads
  // until the transaction ends, as CurrentVersion does; the back-end takes
  // their locks in one fixed order, so batches that share paths in different
  // orders cannot deadlock.
  virtual Err CurrentVersions(const Ctx& ctx, int64_t vaultID, const std::vector<std::string>& paths,
                              std::vector<Head>* heads) {
    std::vector<Head> got(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      got[i].VaultID = vaultID;
      got[i].Path = paths[i];
      if (Err e = CurrentVersion(ctx, vaultID, paths[i], &got[i].Version, &got[i].BlobHash)) return e;
    }
    *heads = std::move(got);
    return Err();
  }
  // (*found)[i] tells whether the user has a blob under hashes[i].
  virtual Err BlobsExist(const Ctx& ctx, int64_t userID, const std::vector<std::string>& hashes,
                         std::vector<bool>* found) {
    std::vector<bool> got(hashes.size(), false);
    for (size_t i = 0; i < hashes.size(); ++i) {
      bool e = false;
      if (Err err = BlobExists(ctx, hashes[i], userID, &e)) return err;
      got[i] = e;
    }
    *found = std::move(got);
    return Err();
  }

  // Batch forms of the writes: the heads of distinct paths, and entries
  // appended in order (each gets its id). The defaults write one by one and
  // stop, with an error, once `ctx` is cancelled between entries.
  virtual Err UpsertHeads(const Ctx& ctx, const std::vector<Head>& heads) {
    for (const auto& h : heads) {
      if (ctx.Cancelled()) return Err("context canceled");
      if (Err e = UpsertHead(ctx, h)) return e;
    }
    return Err();
  }
  virtual Err AppendChanges(const Ctx& ctx, std::vector<Change>* changes) {
    for (auto& c : *changes) {
      if (ctx.Cancelled()) return Err("context canceled");
      if (Err e = AppendChange(ctx, &c)) return e;
    }
    return Err();
  }

  // Whether vaultID is a live vault of userID, as Store::VaultOwnedBy
  // answers, inside this transaction.
  virtual Err VaultOwned(const Ctx& ctx, int64_t vaultID, int64_t userID, bool* owned) {
    (void)ctx, (void)vaultID, (void)userID, (void)owned;
    return Err("store: this transaction cannot check owners");
  }

  // The reads of one push batch together: CurrentVersions of `paths` (with
  // their locks, taken before anything is read), then ChangesExist of `ids`
  // and BlobsExist of `hashes` (each left empty when its list is). A
  // back-end may send them in one round trip. With `owned` (not null) the
  // vault's owner check (VaultOwned) comes first: when the vault is not a
  // live one of userID, *owned is false, no lock of it is taken, and heads,
  // seen and haveBlob are left empty.
  virtual Err PushReads(const Ctx& ctx, int64_t vaultID, int64_t userID, const std::string& deviceID,
                        const std::vector<std::string>& paths, const std::vector<std::string>& ids,
                        const std::vector<std::string>& hashes, std::vector<Head>* heads,
                        std::vector<bool>* seen, std::vector<bool>* haveBlob, bool* owned = nullptr) {
    heads->clear();
    if (owned != nullptr) {
      if (Err e = VaultOwned(ctx, vaultID, userID, owned)) return e;
      if (!*owned) {
        seen->clear();
        haveBlob->clear();
        return Err();
      }
    }
    if (Err e = CurrentVersions(ctx, vaultID, paths, heads)) return e;
    seen->clear();
    haveBlob->clear();
    if (!ids.empty()) {
      if (Err e = ChangesExist(ctx, userID, deviceID, ids, seen)) return e;
    }
    if (!hashes.empty()) {
      if (Err e = BlobsExist(ctx, userID, hashes, haveBlob)) return e;
    }
    return Err();
  }
  // The writes of one push batch together: UpsertHeads, then AppendChanges.
  // A back-end may send them in one round trip, or hold them back and send
  // them with the commit (the entries' ids are then left 0, and a failure
  // of the writes is the commit's); a later operation of the same
  // transaction still sees them.
  virtual Err PushWrites(const Ctx& ctx, const std::vector<Head>& heads, std::vector<Change>* changes) {
    if (Err e = UpsertHeads(ctx, heads)) return e;
    return AppendChanges(ctx, changes);
  }

  // Stores a blob as Store::PutBlob does, inside this transaction.
  virtual Err PutBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
                      const std::string& content) {
    (void)ctx, (void)hash, (void)userID, (void)content;
    return Err("store: this transaction cannot store blobs");
  }
};

// What a refresh-token rotation found (RotateRefreshToken).
enum class RefreshOutcome {
  kRotated,  // the new token is stored; the presented one is retired
  kInvalid,  // unknown, expired or revoked
  kReused,   // a token issued from it has been used: the family is revoked
};

class Store {
 public:
  virtual ~Store() = default;

  // Creates what is missing; may run on every start.
  virtual Err Migrate(const Ctx& ctx) = 0;

  virtual Err CreateUser(const Ctx& ctx, const std::string& email,
                         const std::string& passwordHash, int64_t* id) = 0;
  virtual Err GetUserByEmail(const Ctx& ctx, const std::string& email, User* u) = 0;
  // Replaces the user's password hash and, in the same transaction, revokes
  // every refresh token of theirs: a changed password ends all sessions.
  // MCP tokens are keys the user made and stay.
  virtual Err UpdatePasswordHash(const Ctx& ctx, int64_t userID,
                                 const std::string& passwordHash) = 0;
  virtual Err ListUsers(const Ctx& ctx, std::vector<User>* out) = 0;
  // Removes all of the user's data and the user in one transaction.
  virtual Err DeleteUser(const Ctx& ctx, int64_t userID) = 0;
  virtual Err UserBlobBytes(const Ctx& ctx, int64_t userID, int64_t* bytes) = 0;

  virtual Err CreateRefreshToken(const Ctx& ctx, const std::string& tokenDigest,
                                 int64_t userID, Time expiresAt) = 0;
  virtual Err GetRefreshTokenUser(const Ctx& ctx, const std::string& tokenDigest,
                                  int64_t* userID) = 0;
  virtual Err RetireRefreshToken(const Ctx& ctx, const std::string& tokenDigest, Time at) = 0;
  // One refresh, atomically: the presented token (digest `old`) must be
  // live. When a token issued from it has been used since, it was stolen or
  // replayed after rotation: every token of its family (all issued from the
  // same login) is revoked and *outcome is kReused. Otherwise the presented
  // token is marked used and its expiry lowered to `retireAt` (never
  // raised), any successor issued from it earlier is revoked (one live
  // successor per token), the new token `fresh` is stored as its child with
  // `freshExpiry`, *userID gets the owner and *outcome is kRotated. A used
  // token thus stays good for a device that lost the reply only until its
  // successor is used, and a second holder's branch replaces the first. A
  // revoked token presented again (a replaced successor: two holders) also
  // revokes its family, *outcome kReused. The default has no theft check
  // (stores without families).
  virtual Err RotateRefreshToken(const Ctx& ctx, const std::string& old, Time retireAt,
                                 const std::string& fresh, Time freshExpiry, int64_t* userID,
                                 RefreshOutcome* outcome) {
    int64_t uid = 0;
    if (Err e = GetRefreshTokenUser(ctx, old, &uid)) {
      if (e.Is(ErrNoRows)) {
        *outcome = RefreshOutcome::kInvalid;
        return Err();
      }
      return e;
    }
    if (Err e = RetireRefreshToken(ctx, old, retireAt)) return e;
    if (Err e = CreateRefreshToken(ctx, fresh, uid, freshExpiry)) return e;
    *userID = uid;
    *outcome = RefreshOutcome::kRotated;
    return Err();
  }

  virtual Err CreateDevice(const Ctx& ctx, const std::string& deviceID, int64_t userID) = 0;

  virtual Err ListVaults(const Ctx& ctx, int64_t userID, std::vector<Vault>* out) = 0;
  virtual Err CreateVault(const Ctx& ctx, int64_t userID, const std::string& name,
                          int64_t* id) = 0;
  virtual Err VaultOwnedBy(const Ctx& ctx, int64_t vaultID, int64_t userID, bool* owned) = 0;
  virtual Err DeleteVault(const Ctx& ctx, int64_t vaultID, int64_t userID) = 0;
  virtual Err ListDeletedVaultIDs(const Ctx& ctx, int64_t userID, std::vector<int64_t>* out) = 0;
  virtual Err RenameVault(const Ctx& ctx, int64_t vaultID, int64_t userID,
                          const std::string& name) = 0;

  virtual Err PutBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
                      const std::string& content) = 0;
  virtual Err GetBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
                      std::string* content) = 0;
  // At most n bytes of the blob from offset on (fewer at its end) and its
  // whole size, without loading the rest: large blobs are sent in pieces.
  // ErrNoRows when the user has no such blob. The default reads it whole.
  virtual Err ReadBlobRange(const Ctx& ctx, const std::string& hash, int64_t userID, uint64_t offset,
                            size_t n, std::string* out, uint64_t* size) {
    std::string all;
    if (Err e = GetBlob(ctx, hash, userID, &all)) return e;
    *size = all.size();
    *out = offset < all.size() ? all.substr(static_cast<size_t>(offset), n) : std::string();
    return Err();
  }

  // Entries of the vault with ID > cursor, ascending, at most limit (>= 1).
  // *next is the last entry's ID, or cursor when none.
  virtual Err Pull(const Ctx& ctx, int64_t vaultID, int64_t cursor, int limit,
                   std::vector<Change>* out, int64_t* next) = 0;
  // History of one path, version descending. Sizes come from the blobs of
  // `ownerID` only (the vault's owner), 0 when that user has no such blob.
  virtual Err History(const Ctx& ctx, int64_t vaultID, int64_t ownerID, const std::string& path,
                      int limit, std::vector<Version>* out) = 0;
  // Trash listing, newest deletion first. Sizes from the owner's blobs.
  virtual Err DeletedFiles(const Ctx& ctx, int64_t vaultID, int64_t ownerID,
                           std::vector<DeletedFile>* out) = 0;
  // Heads not deleted and with a blob hash, by path ascending.
  virtual Err ListHeads(const Ctx& ctx, int64_t vaultID, std::vector<Head>* out) = 0;

  virtual Err CreateMCPToken(const Ctx& ctx, const std::string& tokenDigest, int64_t userID,
                             const std::string& name) = 0;
  // The owner; also records the last use (a failure of that is ignored).
  virtual Err GetMCPTokenUser(const Ctx& ctx, const std::string& tokenDigest,
                              int64_t* userID) = 0;
  virtual Err ListMCPTokens(const Ctx& ctx, int64_t userID, std::vector<MCPToken>* out) = 0;
  virtual Err DeleteMCPToken(const Ctx& ctx, int64_t userID, int64_t tokenID) = 0;

  virtual Err BeginTx(const Ctx& ctx, std::unique_ptr<Tx>* tx) = 0;

  // Runs fn, the writes of one request, in a transaction and makes them
  // durable before it returns. A back-end may run the writes of requests
  // that arrive together in one shared transaction with one commit (group
  // commit): each fn then runs behind a savepoint of its own, so an error
  // from fn (or `ctx` cancelled by the time fn ends) discards fn's writes
  // alone and is returned; a failed shared commit is returned to every
  // member. No error means fn's writes are committed. fn uses only `tx` (no
  // Store operation) and may run on another thread. The default runs fn in
  // a transaction of its own, right here.
  virtual Err GroupWrite(const Ctx& ctx, const std::function<Err(Tx&)>& fn) {
    std::unique_ptr<Tx> tx;
    if (Err e = BeginTx(ctx, &tx)) return e;
    Err e = fn(*tx);
    if (!e && ctx.Cancelled()) e = Err("context canceled");
    if (e) {
      (void)tx->Rollback();
      return e;
    }
    return tx->Commit();
  }

  // Whether a push should leave its vault's owner check to its own
  // transaction (ApplyPushBatch with the check, Tx::PushReads's `owned`),
  // where it rides on the reads' round trip instead of costing one of its
  // own: a back-end across a network says yes.
  virtual bool OwnerCheckInPush() const { return false; }

  // Releases the database; called once at exit.
  virtual void Close() = 0;
};

}  // namespace pelnik::store
