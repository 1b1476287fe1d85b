// SQLite back-end of Store: one database file in WAL mode.
//
// Connections: one writer connection, guarded by the store mutex `mu` (every
// transaction and every writing statement runs on it, one at a time), and a
// small pool of read-only connections for reads outside transactions. In WAL
// mode a reader sees the last committed state and never waits for the writer,
// so requests that only read keep flowing while a push transaction is open.
//
// Transactions: BeginTx takes `mu` and keeps it until the first Commit or
// Rollback, so at most one transaction is open at a time; this serialises
// every push per head. `mu` is a lock that may be released from another
// thread than the one that took it (a transaction may end on another worker).
// A task holding a transaction must not call a writing Store operation before
// ending it: that would wait for itself.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/store.h"

struct sqlite3;

namespace pelnik::store {

namespace sqlite_detail {
struct Conn;
}

class SQLiteTx;

class SQLiteStore : public Store {
 public:
  ~SQLiteStore() override;
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  Err Migrate(const Ctx& ctx) override;

  Err CreateUser(const Ctx& ctx, const std::string& email, const std::string& passwordHash,
                 int64_t* id) override;
  Err GetUserByEmail(const Ctx& ctx, const std::string& email, User* u) override;
  Err UpdatePasswordHash(const Ctx& ctx, int64_t userID,
                         const std::string& passwordHash) override;
  Err ListUsers(const Ctx& ctx, std::vector<User>* out) override;
  Err DeleteUser(const Ctx& ctx, int64_t userID) override;
  Err UserBlobBytes(const Ctx& ctx, int64_t userID, int64_t* bytes) override;

  Err CreateRefreshToken(const Ctx& ctx, const std::string& tokenDigest, int64_t userID,
                         Time expiresAt) override;
  Err GetRefreshTokenUser(const Ctx& ctx, const std::string& tokenDigest,
                          int64_t* userID) override;
  Err RetireRefreshToken(const Ctx& ctx, const std::string& tokenDigest, Time at) override;
  Err RotateRefreshToken(const Ctx& ctx, const std::string& old, Time retireAt,
                         const std::string& fresh, Time freshExpiry, int64_t* userID,
                         RefreshOutcome* outcome) override;

  Err CreateDevice(const Ctx& ctx, const std::string& deviceID, int64_t userID) override;

  Err ListVaults(const Ctx& ctx, int64_t userID, std::vector<Vault>* out) override;
  Err CreateVault(const Ctx& ctx, int64_t userID, const std::string& name,
                  int64_t* id) override;
  Err VaultOwnedBy(const Ctx& ctx, int64_t vaultID, int64_t userID, bool* owned) override;
  Err DeleteVault(const Ctx& ctx, int64_t vaultID, int64_t userID) override;
  Err ListDeletedVaultIDs(const Ctx& ctx, int64_t userID, std::vector<int64_t>* out) override;
  Err RenameVault(const Ctx& ctx, int64_t vaultID, int64_t userID,
                  const std::string& name) override;

  Err PutBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
              const std::string& content) override;
  Err ReadBlobRange(const Ctx& ctx, const std::string& hash, int64_t userID, uint64_t offset,
                    size_t n, std::string* out, uint64_t* size) override;
  Err GetBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
              std::string* content) override;

  Err Pull(const Ctx& ctx, int64_t vaultID, int64_t cursor, int limit,
           std::vector<Change>* out, int64_t* next) override;
  Err History(const Ctx& ctx, int64_t vaultID, int64_t ownerID, const std::string& path,
              int limit, std::vector<Version>* out) override;
  Err DeletedFiles(const Ctx& ctx, int64_t vaultID, int64_t ownerID,
                   std::vector<DeletedFile>* out) override;
  Err ListHeads(const Ctx& ctx, int64_t vaultID, std::vector<Head>* out) override;

  Err CreateMCPToken(const Ctx& ctx, const std::string& tokenDigest, int64_t userID,
                     const std::string& name) override;
  Err GetMCPTokenUser(const Ctx& ctx, const std::string& tokenDigest,
                      int64_t* userID) override;
  Err ListMCPTokens(const Ctx& ctx, int64_t userID, std::vector<MCPToken>* out) override;
  Err DeleteMCPToken(const Ctx& ctx, int64_t userID, int64_t tokenID) override;

  Err BeginTx(const Ctx& ctx, std::unique_ptr<Tx>* tx) override;
  // Group commit: one thread of the store runs every request's writes. It
  // takes all that queued up while it was busy, runs each behind a savepoint
  // of one transaction, commits once (one fsync of the log), then answers
  // them all. Blob uploads (PutBlob) take the same way.
  Err GroupWrite(const Ctx& ctx, const std::function<Err(Tx&)>& fn) override;
  // Observers of the writer: writes waiting for it, and commits it made.
  size_t PendingWrites();
  uint64_t GroupCommits() const { return groupCommits_.load(); }

  void Close() override;

  // Number of read-only connections opened next to the writer.
  static constexpr int kReaders = 4;

 private:
  friend class SQLiteTx;
  friend Err ConnectSQLite(const Ctx& ctx, const std::string& path,
                           std::unique_ptr<SQLiteStore>* out);

  // The store mutex: unlike std::mutex it may be unlocked by another thread.
  class WriterLock {
   public:
    void lock();
    void unlock();

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
  };

  // A read connection borrowed from the pool (or the writer, under `mu`, when
  // the store has no readers); given back when destroyed.
  class ReadLease {
   public:
    explicit ReadLease(SQLiteStore* s);
    ~ReadLease();
    sqlite_detail::Conn* conn() const { return conn_; }

   private:
    SQLiteStore* s_;
    sqlite_detail::Conn* conn_;
    bool writer_ = false;
  };

  SQLiteStore();
  Err addColumnIfMissing(const Ctx& ctx, const std::string& table, const std::string& column,
                         const std::string& type);
  Err hasColumn(const std::string& table, const std::string& column, bool* has);

  WriterLock mu;
  std::unique_ptr<sqlite_detail::Conn> writer_;

  // The writer thread of GroupWrite, started on first use, and its queue.
  struct GroupJob {
    const Ctx* ctx;
    const std::function<Err(Tx&)>* fn;
    Err result;
    bool done;
  };
  void writeLoop();
  void runGroup(const std::vector<GroupJob*>& group);
  std::mutex jobMu_;
  std::condition_variable jobCv_;   // the writer waits for jobs
  std::condition_variable doneCv_;  // callers wait for their group's commit
  std::deque<GroupJob*> jobs_;
  std::atomic<uint64_t> groupCommits_{0};
  std::thread jobThread_;
  std::thread::id jobThreadID_;
  bool jobsStopped_ = false;

  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::vector<std::unique_ptr<sqlite_detail::Conn>> readers_;
  std::vector<sqlite_detail::Conn*> idle_;
  bool closed_ = false;
};

// A transaction on the writer connection; holds the store mutex from BeginTx
// until the first Commit or Rollback. Destroying an open one rolls it back.
class SQLiteTx : public Tx {
 public:
  // A member runs inside the group writer's shared transaction: its Commit
  // and Rollback only end this object (the writer commits the group or
  // rolls back to the member's savepoint), a cancelled context fails its
  // next statement without touching the shared transaction, and statements
  // are never interrupted (that would roll back every member).
  SQLiteTx(SQLiteStore* store, Ctx ctx, bool member = false)
      : store_(store), ctx_(std::move(ctx)), member_(member) {}
  ~SQLiteTx() override;
  SQLiteTx(const SQLiteTx&) = delete;
  SQLiteTx& operator=(const SQLiteTx&) = delete;

  Err ChangeExists(const Ctx& ctx, int64_t userID, const std::string& deviceID,
                   const std::string& clientChangeID, bool* exists) override;
  Err CurrentVersion(const Ctx& ctx, int64_t vaultID, const std::string& path,
                     int64_t* version, std::optional<std::string>* blobHash) override;
  Err BlobExists(const Ctx& ctx, const std::string& hash, int64_t userID,
                 bool* exists) override;
  Err UpsertHead(const Ctx& ctx, const Head& h) override;
  Err AppendChange(const Ctx& ctx, Change* c) override;
  Err Commit() override;
  Err Rollback() override;

  Err ChangesExist(const Ctx& ctx, int64_t userID, const std::string& deviceID,
                   const std::vector<std::string>& clientIDs, std::vector<bool>* found) override;
  Err CurrentVersions(const Ctx& ctx, int64_t vaultID, const std::vector<std::string>& paths,
                      std::vector<Head>* heads) override;
  Err BlobsExist(const Ctx& ctx, int64_t userID, const std::vector<std::string>& hashes,
                 std::vector<bool>* found) override;
  Err PutBlob(const Ctx& ctx, const std::string& hash, int64_t userID,
              const std::string& content) override;
  Err UpsertHeads(const Ctx& ctx, const std::vector<Head>& heads) override;
  Err AppendChanges(const Ctx& ctx, std::vector<Change>* changes) override;

 private:
  template <typename First, typename F>
  Err batchQuery(const Ctx& ctx, const char* sql, const First& first, const std::string& array,
                 size_t n, F&& row, std::optional<int64_t> third = std::nullopt);
  // The contexts a statement watches: none for a member (see above).
  const Ctx& qctx(const Ctx& ctx) const { return member_ ? bg_ : ctx; }
  const Ctx* txctx() const { return member_ ? nullptr : &ctx_; }

  // Whether statements may still run; on a failure, ends the database
  // transaction when the transaction's context is gone.
  Err usable() const;
  Err after(Err e);

  SQLiteStore* store_;
  Ctx ctx_;  // the context the transaction was begun with
  bool member_ = false;
  Ctx bg_ = Ctx::Background();
  bool done_ = false;
  // Blobs found present during this transaction: it holds the only writer,
  // so none of them can disappear before it ends (a batch names the same
  // blob many times).
  std::set<std::pair<int64_t, std::string>> knownBlobs_;
};

// Opens (creating if missing) the database file at `path`. Errors:
// "open sqlite: ..." when the file cannot be opened and configured,
// "ping sqlite: ..." when it cannot be read.
Err ConnectSQLite(const Ctx& ctx, const std::string& path, std::unique_ptr<SQLiteStore>* out);

}  // namespace pelnik::store
