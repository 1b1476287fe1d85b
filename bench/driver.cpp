// Load driver for the server benchmarks. Every figure is a ratio or a
// percentile measured in this one run, side by side with its baseline
// (raw SQLite, nginx). Loopback only; every loop is bounded in count and time.
//   pelnik-bench [--smoke]
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "api/json.h"
#include "auth/auth.h"
#include "auth/hash_gate.h"
#include "store/sqlite.h"
#include "store/pg.h"
#include "support/http_client.h"
#include "support/pg_testdb.h"
#include "support/server_process.h"
#include "support/sync_env.h"
#include "ws_bench.h"

using namespace pelnik;
using namespace pelnik::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Set by main from --smoke before a section runs and only read after that, so the threads started
// later read it without a lock. It shrinks the workloads and makes main return 0 whatever the rows
// say.
bool gSmoke = false;
// Shared by both ends: SeedInto signs its access tokens with it and Opts hands it to the server
// process as PELNIK_SECRET. If the two differed, the seeded tokens would not match the secret the
// server runs with.
const char* kSecret = "bench-secret-0123456789abcdef0123456789";

// One line of the final table. `met` counts towards the exit status only while `measured` is true.
struct Row {
  std::string name, figure, target;
  bool met;
  // The default lets Add leave the field out of its initialiser; Skip sets it to false explicitly.
  bool measured = true;
};
// Rows are printed in the order they were added. Add and Skip run on the main thread only, never
// in a load thread, so the vector has no lock.
std::vector<Row> gRows;

// Records a judged row and shows it at once on stderr, which keeps stdout for the final table. A
// figure without a limit passes "reported" as its target and true for `met`, so it can never count
// as missed.
void Add(std::string name, std::string figure, std::string target, bool met) {
  std::cerr << "  " << name << ": " << figure << " (target " << target << ")\n";
  gRows.push_back({std::move(name), std::move(figure), std::move(target), met});
}
// Records a row that could not be measured, with the reason in place of the figure. Such a row
// prints as "n/a" and is left out of the missed count, so a full run on a machine without nginx or
// PostgreSQL does not fail for that reason alone.
void Skip(std::string name, std::string target, std::string why) {
  std::cerr << "  " << name << ": not measured: " << why << "\n";
  gRows.push_back({std::move(name), "not measured: " + why, std::move(target), false, false});
}

// Formats with a fixed number of decimals: 0.8 gives "0.80", and 1234.6 with `prec` 0 gives
// "1235". snprintf cuts off what does not fit the buffer instead of writing past it.
std::string Fmt(double v, int prec = 2) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

double Seconds(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Nearest-rank percentile, `p` from 0 to 100. The vector is taken by value because it gets sorted;
// the caller's samples keep their order. Adding 0.5 before the truncating cast rounds to the
// nearest index: for 200 samples and p = 99, 0.99 * 199 + 0.5 = 197.51, so index 197. An empty
// vector gives 0, so callers that divide by a percentile test it first.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5));
  return v[i];
}

// Reads one KiB figure from the process's status file. `key` must include the colon, as in
// "VmRSS:": the number is parsed one character after it, atol skips the padding and stops at the
// unit. The answer is -1 when the process is gone or has no such line.
long ProcKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  return -1;
}

// What a load run needs to talk to a seeded server. Callers use vaults[d] for device or writer d,
// so a store must be seeded with at least as many vaults as there are devices.
struct Seeded {
  int64_t user = 0;
  std::vector<int64_t> vaults;
  std::string token;
};

// User, vaults, blob "h" and an access token, written into an open store
// (which is closed afterwards).
Seeded SeedInto(store::Store* st, int vaults, const std::string& passwordHash) {
  Seeded s;
  Ctx bg;
  st->CreateUser(bg, "bench@example.test", passwordHash, &s.user);
  // The index keeps the vault names of the one user distinct: v0, v1 and so on.
  for (int i = 0; i < vaults; ++i) {
    int64_t v = 0;
    st->CreateVault(bg, s.user, "v" + std::to_string(i), &v);
    s.vaults.push_back(v);
  }
  // Every change built by PushBody, and every row written by the raw baselines and FillLog, names
  // "h" as its blob, so it has to exist before the first push.
  st->PutBlob(bg, "h", s.user, "content");
  // Closed before a server process opens the same database. The token below needs only the secret,
  // not the store.
  st->Close();
  auth::Manager m(kSecret);
  m.IssueAccess(s.user, &s.token);
  return s;
}

// The same straight into the data folder's SQLite database.
Seeded Seed(const std::string& dir, int vaults, const std::string& passwordHash = "x") {
  // Migrate also creates the tables that RawSQLitePush, RawSQLiteBlobs and FillLog write to with
  // plain SQL, so Seed has to run before them on a new folder.
  std::unique_ptr<store::SQLiteStore> st;
  Ctx bg;
  if (!store::ConnectSQLite(bg, dir + "/pelnik.db", &st).ok() || !st->Migrate(bg).ok()) {
    std::cerr << "seed failed\n";
    // Without a database no later figure means anything, so the whole program ends here. Status 2
    // keeps this apart from status 1, which main returns for missed targets.
    std::exit(2);
  }
  return SeedInto(st.get(), vaults, passwordHash);
}

// The options common to all server runs. The database kind and the binary keep their defaults;
// callers that need another one set `db` or `binary` on the result.
ServerOptions Opts(const std::string& dir) {
  ServerOptions o;
  o.dataDir = dir;
  o.env["PELNIK_SECRET"] = kSecret;
  return o;
}

std::string PushBody(int64_t vault, const std::string& prefix, int n) {
  std::string b = "{\"vault_id\":" + std::to_string(vault) + ",\"changes\":[";
  for (int i = 0; i < n; ++i) {
    if (i) b += ',';
    std::string id = prefix + std::to_string(i);
    b += "{\"client_change_id\":\"" + id + "\",\"path\":\"" + id +
         ".md\",\"op\":\"upsert\",\"blob_hash\":\"h\",\"base_version\":0}";
  }
  return b + "]}";
}

// The two-minute limit is far above the expected round trip, so a slow commit shows up as latency
// instead of ending the call. The body is moved in because large batches make it big.
HttpCall PushCall(const std::string& token, const std::string& device, std::string body) {
  HttpCall c;
  c.method = "POST";
  c.target = "/api/v1/sync/push";
  c.headers = {{"Authorization", "Bearer " + token},
               {"Content-Type", "application/json"},
               {"X-Device-Id", device}};
  c.body = std::move(body);
  c.timeoutMs = 120000;
  return c;
}

// The method stays at HttpCall's default. With an empty token no Authorization header is sent, as
// for /healthz and for nginx.
HttpCall GetCall(const std::string& target, const std::string& token = "") {
  HttpCall c;
  c.target = target;
  if (!token.empty()) c.headers = {{"Authorization", "Bearer " + token}};
  return c;
}

// Counts the quoted word in the raw reply text without parsing the JSON, so it relies on the reply
// carrying it once per accepted change. DevicesPush compares the sum with the number of changes
// sent, which makes a partly refused batch visible even when its status is 200.
int CountAccepted(const std::string& body) {
  int n = 0;
  // The step of one moves the next search past the match just found; without it the same match
  // would be found forever.
  for (size_t at = 0; (at = body.find("\"accepted\"", at)) != std::string::npos; ++at) ++n;
  return n;
}

// ---- CPU time ------------------------------------------------------------

// CPU seconds (user + system) a process has used so far, from /proc; -1
// when it cannot be read (gone, or not on this machine).
double ProcessCPU(pid_t pid) {
  // A missing file leaves the stream unreadable and the string empty. No ')' is then found and the
  // answer is -1.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: the fields are counted after its ')'.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the ')' and the blank after it, so the first field read is number 3 of the line. That is
  // why the loop starts at 3 and picks user time at 14 and system time at 15.
  std::istringstream in(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  // The kernel counts in clock ticks. With 100 ticks per second, 150 user and 50 system ticks make
  // 2.0 seconds.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds the calling thread has used so far.
double ThreadCPU() {
  // This clock covers the calling thread alone, so both readings of a difference must be taken on
  // the very thread being measured, not by the thread that joins it.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A PostgreSQL backend's pid when it runs on this machine (its /proc entry
// is a postgres process), else 0: the database's CPU time is then not shown.
pid_t LocalBackend(int pid) {
  // The name is checked because the pid comes from the database server: if that runs on another
  // machine, the number may by chance belong to some unrelated local process. A missing file gives
  // an empty name and so 0.
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(f, comm);
  return comm.rfind("postgres", 0) == 0 ? pid_t(pid) : 0;
}

// The CPU seconds of the backends serving one database's clients, by pid:
// taken once before a timed run and once after, the difference is what the
// database spent on the run (a backend that appeared meanwhile counts from 0).
std::map<int, double> BackendsCPU(const std::string& conn) {
  std::map<int, double> out;
  try {
    pqxx::connection c(conn);
    pqxx::nontransaction t(c);
    for (const auto& row : t.exec("SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                                  " AND backend_type = 'client backend' AND pid <> pg_backend_pid()")) {
      int pid = row[0].as<int>();
      // One backend that cannot be matched to a local process discards the whole map. A partial
      // sum would look like a real figure, whereas CPUSpent reads an empty map as "not known".
      if (LocalBackend(pid) == 0) return {};
      out[pid] = ProcessCPU(pid);
    }
  } catch (const std::exception&) {
    // A failed query only loses the CPU figure; the push run it accompanies still counts.
    return {};
  }
  return out;
}

// Sums the growth per pid. Before {10: 1.0} and after {10: 1.5, 11: 0.2} give 0.5 + 0.2 = 0.7.
// Only pids present in `after` contribute. An empty `after` gives -1, which FmtCPU prints as
// "n/a".
double CPUSpent(const std::map<int, double>& before, const std::map<int, double>& after) {
  if (after.empty()) return -1;
  double sum = 0;
  for (const auto& [pid, cpu] : after) {
    auto it = before.find(pid);
    sum += cpu - (it == before.end() ? 0 : it->second);
  }
  return sum;
}

// "1.23" or "n/a" for a CPU figure that could not be read.
std::string FmtCPU(double s) { return s < 0 ? "n/a" : Fmt(s); }

// ---- push ----------------------------------------------------------------

// The baseline: the same durable writes as an accepted push, and nothing
// else. One connection with the server's pragmas (WAL, synchronous FULL,
// foreign keys), prepared statements, per batch BEGIN IMMEDIATE, per change
// one head upsert and one change-log insert, COMMIT. It does no HTTP, JSON,
// token check, vault ownership check, replay check, head read or blob check.
double RawSQLitePush(const std::string& dir, int64_t vault, int batches, int perBatch) {
  sqlite3* db = nullptr;
  // The flags do not include creation, so the database must have been seeded already. The
  // connection stays on this one thread, which is what opening it without a mutex requires.
  sqlite3_open_v2((dir + "/pelnik.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Set before the clock starts. With WAL and synchronous FULL each COMMIT waits for the log to
  // reach the disk; a weaker setting would make the baseline faster by doing less durable work,
  // and the ratio would lose its meaning.
  sqlite3_exec(db,
               "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"
               " PRAGMA synchronous = FULL;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *head = nullptr, *log = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO heads (vault_id, path, version, blob_hash, deleted) VALUES (?1, ?2, ?3, ?4, ?5)"
                     " ON CONFLICT (vault_id, path) DO UPDATE SET version = excluded.version,"
                     " blob_hash = excluded.blob_hash, deleted = excluded.deleted",
                     -1, &head, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO changes (vault_id, device_id, client_change_id, path, op, blob_hash,"
                     " version, base_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     -1, &log, nullptr);
  auto t0 = SteadyClock::now();
  for (int b = 0; b < batches; ++b) {
    // Takes the write lock at the start of the batch rather than at the first insert.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < perBatch; ++i) {
      // Batch and index make each id new, as in "raw3-17", so the upsert takes its insert branch
      // on a fresh database, like the devices' new files.
      std::string id = "raw" + std::to_string(b) + "-" + std::to_string(i);
      std::string path = id + ".md";
      sqlite3_bind_int64(head, 1, vault);
      // TRANSIENT makes SQLite copy the text, because `path` dies at the end of the iteration
      // while the statement lives on. The literals are bound as STATIC: they outlive the statement
      // and need no copy.
      sqlite3_bind_text(head, 2, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(head, 3, 1);
      sqlite3_bind_text(head, 4, "h", -1, SQLITE_STATIC);
      sqlite3_bind_int(head, 5, 0);
      sqlite3_step(head);
      // A statement that has been stepped must be reset before it can be bound again for the next
      // change.
      sqlite3_reset(head);
      sqlite3_bind_int64(log, 1, vault);
      sqlite3_bind_text(log, 2, "raw", -1, SQLITE_STATIC);
      sqlite3_bind_text(log, 3, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(log, 4, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(log, 5, "upsert", -1, SQLITE_STATIC);
      sqlite3_bind_text(log, 6, "h", -1, SQLITE_STATIC);
      sqlite3_bind_int64(log, 7, 1);
      sqlite3_bind_int64(log, 8, 0);
      if (sqlite3_step(log) != SQLITE_DONE) std::cerr << "raw insert: " << sqlite3_errmsg(db) << "\n";
      sqlite3_reset(log);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The clock stops after the last COMMIT and before the cleanup, so only the batches are timed.
  double secs = Seconds(t0, SteadyClock::now());
  // Both statements have to be finalized first: sqlite3_close refuses to close a connection that
  // still has prepared statements.
  sqlite3_finalize(head);
  sqlite3_finalize(log);
  sqlite3_close(db);
  return batches * perBatch / secs;
}

// A fresh database with the raw baseline's run; changes/s.
double RawSQLitePushFresh(int batches, int perBatch) {
  // Each run of RawSQLitePush numbers its ids from raw0-0, so a second run needs a new database.
  // It also lets the runs before and after the server start from tables of the same size.
  TempDir dir;
  Seeded raw = Seed(dir.path(), 1);
  return RawSQLitePush(dir.path(), raw.vaults[0], batches, perBatch);
}

// The result of one timed push run. It starts as not ok, so a run that ends early is never taken
// for a measurement; the figures count only when `ok` is true.
struct PushRun {
  bool ok = false;
  std::string why;  // when not ok
  long accepted = 0;
  double rate = 0;          // accepted changes/s
  // The untimed warm-up pushes are not among these.
  std::vector<double> ms;   // round trip of every push
  // CPU seconds over the timed part (-1: not known): the server process,
  // the database's backends and the devices' threads in this program.
  double cpuServer = -1, cpuDB = -1, cpuClient = -1;
};

// The result for a run that never got as far as pushing; `why` ends up in the table through Skip.
PushRun NotRun(std::string why) {
  PushRun r;
  r.why = std::move(why);
  return r;
}

// `devices` devices push `batches` batches of `perBatch` new upserts each
// into their own vaults, all at once, against a server already running.
// With `warm`, each device first sends one push of one change, untimed,
// and the timed run starts once all have: the server's connections to its
// database are then open as a running server's are (the raw baseline, too,
// connects before its clock starts).
// `atStart` runs right before the clock starts (with `warm`: after the
// untimed pushes).
PushRun DevicesPush(int port, const Seeded& s, int devices, int batches, int perBatch, bool warm = false,
                    const std::function<void()>& atStart = nullptr) {
  PushRun run;
  // Whole microseconds, so that the device threads can add their share to an integer atomic.
  std::atomic<long> clientMicros{0};
  // Guards `run.why` and `run.ms`, the parts of the result that several device threads write.
  std::mutex mu;
  std::atomic<bool> failed{false};
  // Holds for a run without warm-up, where the devices start pushing as soon as their threads
  // exist. With `warm` it is overwritten just before `go` is set.
  auto t0 = SteadyClock::now();
  std::vector<std::thread> ts;
  std::atomic<long> accepted{0};
  std::atomic<int> warmed{0};
  std::atomic<bool> go{!warm};
  for (int d = 0; d < devices; ++d)
    ts.emplace_back([&, d] {
      // One connection per device for all its pushes, so connecting is not repeated per batch.
      HttpConn conn(port);
      if (warm) {
        // The "warm-" ids never meet those of the timed batches, and the accepted change is not
        // counted, so the check of the total at the end stays exact.
        HttpReply r = conn.Do(PushCall(s.token, "dev" + std::to_string(d), PushBody(s.vaults[d], "warm-", 1)));
        if (r.status != 200) failed = true;
        // Raised after a failed warm-up too: the main thread waits until all devices have arrived
        // and would otherwise wait forever.
        ++warmed;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Taken after the warm-up and the wait, so their CPU time stays out of the client's figure.
      const double cpu0 = ThreadCPU();
      std::vector<double> mine;
      // `failed` is shared, so one failed push makes the other devices stop before their next
      // batch.
      for (int b = 0; b < batches && !failed; ++b) {
        std::string prefix = "d" + std::to_string(d) + "b" + std::to_string(b) + "-";
        HttpCall call = PushCall(s.token, "dev" + std::to_string(d), PushBody(s.vaults[d], prefix, perBatch));
        // The request is already built here, so the latency covers the round trip only. Building
        // it still counts in the run's rate and in the client's CPU time.
        auto c0 = SteadyClock::now();
        HttpReply r = conn.Do(call);
        mine.push_back(Seconds(c0, SteadyClock::now()) * 1000);
        if (r.status != 200) {
          std::lock_guard<std::mutex> l(mu);
          run.why = "push failed: " + std::to_string(r.status) + " " + r.body.substr(0, 200);
          failed = true;
          // The samples gathered so far are dropped with the thread; the run is not ok any more
          // and its latencies are not used.
          return;
        }
        accepted += CountAccepted(r.body);
      }
      clientMicros += long((ThreadCPU() - cpu0) * 1e6);
      // Each device collects its latencies in its own vector and merges them once at the end, so
      // the threads do not compete for the lock while they are timed.
      std::lock_guard<std::mutex> l(mu);
      run.ms.insert(run.ms.end(), mine.begin(), mine.end());
    });
  if (warm) {
    while (warmed < devices) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Called once every device has had its warm-up reply, so a snapshot of the database's backends
    // already includes the connections those pushes opened.
    if (atStart) atStart();
    // The clock is set before the devices are released; the other way round, their first work
    // would go untimed.
    t0 = SteadyClock::now();
    go = true;
  } else if (atStart) {
    atStart();
  }
  for (auto& t : ts) t.join();
  run.cpuClient = double(clientMicros) / 1e6;
  run.accepted = accepted;
  // The clock is read after the joins, so the slowest device sets the length of the run.
  run.rate = accepted / Seconds(t0, SteadyClock::now());
  // A run counts only if every change was accepted: 8 devices with 20 batches of 100 must give
  // exactly 16000. A server that refused part of the work could otherwise look faster.
  run.ok = !failed && run.accepted == long(devices) * batches * perBatch;
  if (!failed && !run.ok) run.why = "only " + std::to_string(run.accepted) + " changes accepted";
  return run;
}

// A server on a fresh SQLite data folder, seeded, then the devices' pushes.
PushRun SQLiteServerPush(int devices, int batches, int perBatch) {
  // Declared before the server, so it is destroyed after it: the folder outlives the process
  // object that works in it.
  TempDir dir;
  Seeded s = Seed(dir.path(), devices);
  ServerProcess srv(Opts(dir.path()));
  if (!srv.Start()) return NotRun("server did not start");
  return DevicesPush(srv.port(), s, devices, batches, perBatch);
}

// The same against a server on a fresh PostgreSQL database of the test
// server (PELNIK_TEST_PG_URL); not ok with the reason when there is none.
bool FreshPGDatabase(const std::string& dir, int vaults, std::string* conn, Seeded* s, std::string* why);

// An empty `binary` stands for our own build; BenchPush passes another path to run the same load
// against a baseline server.
PushRun PostgresServerPush(int devices, int batches, int perBatch, const std::string& binary = "") {
  TempDir dir;
  std::string conn, err;
  Seeded s;
  if (!FreshPGDatabase(dir.path(), devices, &conn, &s, &err)) return NotRun(err);
  ServerOptions o = Opts(dir.path());
  o.db = "postgres";
  o.binary = binary;
  ServerProcess srv(o);
  if (!srv.Start()) return NotRun("server on PostgreSQL did not start");
  std::map<int, double> db0;
  double server0 = -1;
  // Run with warm-up. The callback takes both CPU snapshots after the untimed pushes, so opening
  // the server's database connections is not charged to the run.
  PushRun run = DevicesPush(srv.port(), s, devices, batches, perBatch, true, [&] {
    db0 = BackendsCPU(conn);
    server0 = ProcessCPU(srv.pid());
  });
  // Read while the server still runs, because its /proc entry disappears with the process.
  const double server1 = ProcessCPU(srv.pid());
  // The figure stays at -1 unless both readings worked; a difference with a failed reading would
  // look like a real number.
  if (server0 >= 0 && server1 >= 0) run.cpuServer = server1 - server0;
  run.cpuDB = CPUSpent(db0, BackendsCPU(conn));
  return run;
}

// The PostgreSQL baseline: the same durable writes as the accepted pushes,
// and nothing else. One connection per device, each pushing its own vault
// at the same time as the devices do: per batch one transaction with one
// array upsert of the heads and one array insert of the log entries (the
// statements the server uses), then the commit. No HTTP, JSON, token or
// ownership check, replay check, lock, head read or blob check.
// *cpuDB and *cpuClient get the CPU seconds of the database's backends and
// of the pushing threads over the timed part (-1: not known).
double RawPGPush(const std::string& conn, const Seeded& s, int devices, int batches, int perBatch,
                 std::string* why, double* cpuDB, double* cpuClient) {
  std::mutex mu;
  // These vectors get their full size before the threads start and thread d writes only element d,
  // so they need no lock. In `backendCPU` -1 stands for "not known".
  std::vector<pid_t> backends(devices, 0);
  std::vector<double> backendCPU(devices, -1), clientCPU(devices, 0);
  std::vector<std::thread> ts;
  // A starting gate together with `connected`: the threads connect and prepare their statements
  // first, then wait for `ready`, so all devices begin together and the setup is not timed.
  std::atomic<bool> ready{false};
  std::atomic<int> connected{0};
  auto t0 = SteadyClock::now();
  std::vector<double> ends(devices, 0);
  for (int d = 0; d < devices; ++d)
    ts.emplace_back([&, d] {
      try {
        // Each thread has a connection of its own, as a pqxx connection must not be used by
        // several threads at once.
        pqxx::connection c(conn);
        c.prepare("heads",
                  "INSERT INTO heads (vault_id, path, version, blob_hash, deleted)"
                  " SELECT * FROM unnest($1::int8[], $2::text[], $3::int8[], $4::text[], $5::bool[])"
                  " ON CONFLICT (vault_id, path) DO UPDATE SET version = excluded.version,"
                  " blob_hash = excluded.blob_hash, deleted = excluded.deleted");
        c.prepare("log",
                  "INSERT INTO changes (vault_id, device_id, client_change_id, path, op, blob_hash, version,"
                  " base_version, user_id)"
                  " SELECT v, d, c, p, o, b, n, bv, u FROM unnest($1::int8[], $2::text[], $3::text[],"
                  " $4::text[], $5::text[], $6::text[], $7::int8[], $8::int8[], $9::int8[])"
                  " WITH ORDINALITY AS r(v, d, c, p, o, b, n, bv, u, k) ORDER BY k RETURNING id");
        // Asked once per connection; 0 means the backend is not a local postgres process, and its
        // CPU time is then not read.
        backends[d] = LocalBackend(c.backendpid());
        ++connected;
        while (!ready) std::this_thread::yield();
        const double db0 = backends[d] != 0 ? ProcessCPU(backends[d]) : -1;
        const double cpu0 = ThreadCPU();
        const std::string vault = std::to_string(s.vaults[d]), user = std::to_string(s.user);
        const std::string device = "raw" + std::to_string(d);
        for (int b = 0; b < batches; ++b) {
          // The arrays are built per batch, as the server builds them.
          std::string vs = "{", ps = "{", ns = "{", hs = "{", ds = "{", devs = "{", ids = "{", ops = "{",
                      bases = "{", us = "{";
          // Builds the columns of the batch as PostgreSQL array literals. For device 0, batch 0
          // and two changes in vault 5, `vs` becomes {5,5} and `ps` becomes
          // {"d0b0-0.md","d0b0-1.md"}. Element i of each array belongs to change i, so all ten
          // must grow in step.
          for (int i = 0; i < perBatch; ++i) {
            // Empty for the first element, so no literal starts with a comma.
            const char* sep = i ? "," : "";
            std::string id = "d" + std::to_string(d) + "b" + std::to_string(b) + "-" + std::to_string(i);
            vs += sep + vault;
            ps += sep + ("\"" + id + ".md\"");
            ns += std::string(sep) + "1";
            hs += std::string(sep) + "\"h\"";
            ds += std::string(sep) + "f";
            devs += sep + ("\"" + device + "\"");
            ids += sep + ("\"" + id + "\"");
            ops += std::string(sep) + "\"upsert\"";
            bases += std::string(sep) + "0";
            us += sep + user;
          }
          for (std::string* a : {&vs, &ps, &ns, &hs, &ds, &devs, &ids, &ops, &bases, &us}) a->push_back('}');
          // One transaction per batch. If anything below throws, `w` is destroyed without a commit
          // and the batch is rolled back.
          pqxx::work w(c);
          w.exec_prepared("heads", vs, ps, ns, hs, ds);
          // The arguments follow the $1 to $9 of the "log" statement: vault, device, change id,
          // path, op, hash, version, base version, user. `vs`, `ps`, `hs` and `ns` are shared with
          // the heads statement, but at other positions.
          pqxx::result r = w.exec_prepared("log", vs, devs, ids, ps, ops, hs, ns, bases, us);
          // RETURNING gives one row per log entry, so any other count means the batch was not
          // written in full. The exception ends this device's run and puts the reason in `why`.
          if (r.size() != size_t(perBatch)) throw std::runtime_error("wrong number of log ids");
          w.commit();
        }
        // Measured from the common start, so the largest of these values is the length of the
        // whole run.
        ends[d] = Seconds(t0, SteadyClock::now());
        clientCPU[d] = ThreadCPU() - cpu0;
        const double db1 = backends[d] != 0 ? ProcessCPU(backends[d]) : -1;
        if (db0 >= 0 && db1 >= 0) backendCPU[d] = db1 - db0;
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> l(mu);
        *why = e.what();
        // Also raised on failure, or the main thread would wait forever for a device that could
        // not connect. A thread that fails after the gate has opened counts twice, which no longer
        // matters because that wait is over.
        ++connected;
      }
    });
  while (connected < devices) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Written before `ready` is set and read by the threads only after they have seen it set, so
  // they all see this value and not the first one.
  t0 = SteadyClock::now();
  ready = true;
  for (auto& t : ts) t.join();
  // `why` doubles as the failure flag, so the caller must pass in an empty string. On failure the
  // two CPU outputs keep the values they came with.
  if (!why->empty()) return 0;
  *cpuClient = 0;
  *cpuDB = 0;
  for (int d = 0; d < devices; ++d) {
    *cpuClient += clientCPU[d];
    // One unknown backend makes the total unknown: once *cpuDB is -1, the test below keeps later
    // devices from adding to it.
    if (backendCPU[d] < 0) *cpuDB = -1;
    if (*cpuDB >= 0) *cpuDB += backendCPU[d];
  }
  // The slowest device sets the time, as in DevicesPush: 8 * 20 * 100 = 16000 changes with the
  // last device done after 2.0 s make 8000 changes/s.
  return double(devices) * batches * perBatch / *std::max_element(ends.begin(), ends.end());
}

// A fresh database of the test server, migrated and seeded; false with the
// reason when there is none.
bool FreshPGDatabase(const std::string& dir, int vaults, std::string* conn, Seeded* s, std::string* why) {
  if (testsupport::TestPGURL().empty()) {
    *why = "PELNIK_TEST_PG_URL not set";
    return false;
  }
  if (!testsupport::DatabaseForDataDir(dir, true, conn, why)) return false;
  std::unique_ptr<store::Store> st;
  Ctx bg;
  // An Err converts to true when it holds an error, so the branch is the failure case.
  if (Err e = store::ConnectPG(bg, *conn, &st)) {
    *why = e.message();
    return false;
  }
  // The tables have to exist before SeedInto writes the user and the vaults.
  if (Err e = st->Migrate(bg)) {
    *why = e.message();
    return false;
  }
  *s = SeedInto(st.get(), vaults, "x");
  return true;
}

// Answers 0 with the reason in *why when there is no database; the CPU outputs are then untouched,
// so callers preset them to -1.
double RawPGPushFresh(int devices, int batches, int perBatch, std::string* why, double* cpuDB,
                      double* cpuClient) {
  TempDir dir;
  std::string conn;
  Seeded s;
  if (!FreshPGDatabase(dir.path(), devices, &conn, &s, why)) return 0;
  return RawPGPush(conn, s, devices, batches, perBatch, why, cpuDB, cpuClient);
}

// Only the first two numbers of the file are used. An unreadable file gives zeros.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  double one = 0, five = 0;
  f >> one >> five;
  return Fmt(one) + " (1 min), " + Fmt(five) + " (5 min)";
}

// `sqlite` false: only the PostgreSQL rows (section "pgpush").
void BenchPush(bool sqlite = true) {
  std::cerr << "push\n";
  // The row names below spell out "8 devices" and "batches of 100" as text, so a change here has
  // to be made there as well.
  const int devices = 8, perBatch = 100;
  const std::string loadBefore = LoadAverage();
  // In full mode the short run makes 8 * 20 * 100 = 16000 changes and the long one 8 * 300 * 100 =
  // 240000.
  struct Size {
    const char* name;
    int batches;  // per device
  } sizes[] = {{"short", gSmoke ? 2 : 20}, {"long", gSmoke ? 3 : 300}};
  // Kept for the comparison with PostgreSQL further down. It stays 0 when the SQLite part is left
  // out or its short run failed, and that row is then not added.
  double sqliteShortRate = 0;
  for (const Size& z : sizes) {
    if (!sqlite) break;
    // The raw baseline writes through one connection, so it gets the batches of all devices
    // together: 160 for the short run.
    const int total = devices * z.batches;
    // Rounds of baseline, server, baseline, on fresh files; a round's ratio
    // is the server against the mean of its two baselines, and the median
    // round counts: a shared machine's load drifts within seconds.
    struct Round {
      double ratio, rate, raw;
    };
    std::vector<Round> rounds;
    // Latencies of all rounds in one pool, so p50 and p99 rest on every push and not on the median
    // round alone.
    std::vector<double> ms;
    std::string why;
    for (int i = 0; i < (gSmoke ? 1 : 3); ++i) {
      double rawBefore = RawSQLitePushFresh(total, perBatch);
      PushRun run = SQLiteServerPush(devices, z.batches, perBatch);
      double rawAfter = RawSQLitePushFresh(total, perBatch);
      // A failed run gives up the whole row, including earlier rounds that went well: `why` is
      // then set and the row is skipped.
      if (!run.ok) {
        why = run.why;
        break;
      }
      double raw = (rawBefore + rawAfter) / 2;
      std::cerr << "  " << z.name << " round " << i + 1 << ": server " << Fmt(run.rate, 0)
                << " changes/s, raw SQLite " << Fmt(rawBefore, 0) << " before, " << Fmt(rawAfter, 0)
                << " after: " << Fmt(run.rate / raw) << "\n";
      rounds.push_back({run.rate / raw, run.rate, raw});
      ms.insert(ms.end(), run.ms.begin(), run.ms.end());
    }
    std::string name = std::string("push, ") + z.name + " run (8 devices x " + std::to_string(z.batches) +
                       " batches of 100): accepted changes/s vs raw SQLite";
    if (!why.empty() || rounds.empty()) {
      Skip(name, ">= 1.2", why);
      continue;
    }
    // Sorted by ratio, so index size / 2 is the median: 1 for three rounds, 0 for the single smoke
    // round. The rate and the raw figure come from that same round and so fit the ratio printed
    // with them. The list of rounds is printed in rising order.
    std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) { return a.ratio < b.ratio; });
    const Round& mid = rounds[rounds.size() / 2];
    std::string all;
    for (const Round& r : rounds) all += (all.empty() ? "" : " ") + Fmt(r.ratio);
    Add(name, Fmt(mid.ratio) + " (" + Fmt(mid.rate, 0) + " vs " + Fmt(mid.raw, 0) + "/s; rounds " + all + ")",
        ">= 1.2 (median round)", mid.ratio >= 1.2);
    Add(std::string("push latency, ") + z.name + " run (batches of 100, 8 devices)",
        "p50 " + Fmt(Pct(ms, 50)) + " ms, p99 " + Fmt(Pct(ms, 99)) + " ms", "reported", true);
    if (std::string(z.name) == "short") sqliteShortRate = mid.rate;
  }
  // PostgreSQL: the same short run against a server on PostgreSQL, beside
  // the SQLite server's figure (not against raw SQLite: another database).
  const int pgBatches = gSmoke ? 2 : 20;
  // Against raw libpqxx: rounds of raw, server, raw on fresh databases, the
  // median round counts, as with SQLite above.
  PushRun pg;
  {
    // `ratios` holds one entry per round that succeeded, and `ms` pools the latencies of the
    // server's pushes over those rounds.
    std::vector<double> ratios, ms;
    std::string all, why, last;
    // CPU seconds summed over the rounds, for the CPU row: the database and
    // the server against the database and the raw program (the mean of the
    // two raw runs of a round).
    double dbServer = 0, serverCPU = 0, clientServer = 0, dbRaw = 0, clientRaw = 0;
    // Turns false for good as soon as one reading of one round is unknown. The sums above may then
    // contain a -1 and are not printed.
    bool cpuKnown = true;
    for (int i = 0; i < (gSmoke ? 1 : 3); ++i) {
      // RawPGPush takes a non-empty string for a failure, so both start empty in every round.
      std::string w1, w2;
      double db1 = -1, cl1 = -1, db2 = -1, cl2 = -1;
      double before = RawPGPushFresh(devices, pgBatches, perBatch, &w1, &db1, &cl1);
      PushRun run = PostgresServerPush(devices, pgBatches, perBatch);
      double after = RawPGPushFresh(devices, pgBatches, perBatch, &w2, &db2, &cl2);
      // The server's own reason comes first, then that of the raw run before it, then that of the
      // one after it.
      if (!run.ok || !w1.empty() || !w2.empty()) {
        why = !run.ok ? run.why : !w1.empty() ? w1 : w2;
        pg = run;
        break;
      }
      const double raw = (before + after) / 2;
      std::cerr << "  PostgreSQL round " << i + 1 << ": server " << Fmt(run.rate, 0)
                << " changes/s, raw libpqxx " << Fmt(before, 0) << " before, " << Fmt(after, 0)
                << " after: " << Fmt(run.rate / raw) << "; CPU s: server " << FmtCPU(run.cpuServer)
                << " + its PostgreSQL " << FmtCPU(run.cpuDB) << " + devices " << FmtCPU(run.cpuClient)
                << ", raw PostgreSQL " << FmtCPU(db1) << "/" << FmtCPU(db2) << " + raw program " << FmtCPU(cl1)
                << "/" << FmtCPU(cl2) << "\n";
      ratios.push_back(run.rate / raw);
      all += (all.empty() ? "" : " ") + Fmt(run.rate / raw);
      ms.insert(ms.end(), run.ms.begin(), run.ms.end());
      // After the loop `pg` is the last round's run, and its rate is what the comparison with the
      // SQLite server uses.
      pg = run;
      cpuKnown = cpuKnown && run.cpuServer >= 0 && run.cpuDB >= 0 && db1 >= 0 && db2 >= 0;
      dbServer += run.cpuDB, serverCPU += run.cpuServer, clientServer += run.cpuClient;
      // Two raw runs stand against one server run in each round, so their mean is added, not their
      // sum.
      dbRaw += (db1 + db2) / 2, clientRaw += (cl1 + cl2) / 2;
    }
    if (why.empty() && !ratios.empty()) {
      const std::string n = "push on PostgreSQL, short run: CPU s over all rounds (server + its PostgreSQL; devices)";
      if (cpuKnown)
        Add(n,
            Fmt(serverCPU) + " + " + Fmt(dbServer) + "; " + Fmt(clientServer) + " vs raw: PostgreSQL " +
                Fmt(dbRaw) + "; program " + Fmt(clientRaw) + " (PostgreSQL x" + Fmt(dbServer / dbRaw) + ")",
            "reported", true);
      else
        Skip(n, "reported", "the database's processes are not on this machine");
    }
    const std::string n = "push on PostgreSQL, short run (8 devices x " + std::to_string(pgBatches) +
                          " batches of 100): accepted changes/s vs raw libpqxx";
    if (!why.empty() || ratios.empty()) {
      Skip(n, ">= 0.8", why);
    } else {
      // A sorted copy gives the median; `all` was filled during the loop and shows the rounds in
      // the order they ran.
      std::vector<double> sorted = ratios;
      std::sort(sorted.begin(), sorted.end());
      const double mid = sorted[sorted.size() / 2];
      Add(n, Fmt(mid) + " (rounds " + all + "); p50 " + Fmt(Pct(ms, 50)) + " ms, p99 " + Fmt(Pct(ms, 99)) + " ms",
          ">= 0.8 (median round)", mid >= 0.8);
    }
  }
  std::string pgName = "push on PostgreSQL, short run: accepted changes/s vs the SQLite server";
  // Covers a missing test database too: its reason then appears in this row as well as in the one
  // above.
  if (!pg.ok) {
    Skip(pgName, "reported", pg.why);
  } else if (sqliteShortRate > 0) {
    Add(pgName, Fmt(pg.rate / sqliteShortRate) + " (" + Fmt(pg.rate, 0) + " vs " + Fmt(sqliteShortRate, 0) + "/s)",
        "reported", true);
  }
  // PELNIK_BENCH_BASELINE_SERVER names another build of the server (an
  // earlier commit, say): the PostgreSQL short run then goes against it
  // too, in rounds of baseline, ours, baseline; the median round counts.
  if (const char* base = std::getenv("PELNIK_BENCH_BASELINE_SERVER"); base && *base && pg.ok) {
    std::vector<double> ratios;
    std::string all, why;
    double rate = 0, raw = 0;
    // Always three rounds, in smoke mode too.
    for (int round = 0; round < 3; ++round) {
      PushRun b1 = PostgresServerPush(devices, pgBatches, perBatch, base);
      PushRun ours = PostgresServerPush(devices, pgBatches, perBatch);
      PushRun b2 = PostgresServerPush(devices, pgBatches, perBatch, base);
      if (!b1.ok || !ours.ok || !b2.ok) {
        why = !b1.ok ? b1.why : !ours.ok ? ours.why : b2.why;
        break;
      }
      const double r = ours.rate / ((b1.rate + b2.rate) / 2);
      ratios.push_back(r);
      all += (all.empty() ? "" : " ") + Fmt(r);
      // Overwritten in each round, so the absolute rates in the row are those of the last round,
      // as its text says, while the ratio is the median.
      rate = ours.rate, raw = (b1.rate + b2.rate) / 2;
    }
    const std::string n = "push on PostgreSQL, short run: vs the baseline server build";
    // Fewer than three ratios means a round failed. With all three there, sorted[1] is the median.
    if (ratios.size() < 3) {
      Skip(n, "reported", why);
    } else {
      std::vector<double> sorted = ratios;
      std::sort(sorted.begin(), sorted.end());
      Add(n, Fmt(sorted[1]) + " (last round " + Fmt(rate, 0) + " vs " + Fmt(raw, 0) + "/s; rounds " + all + ")",
          "reported", true);
    }
  }
  Add("load average while pushing (shared machine)", loadBefore + " -> " + LoadAverage(), "reported", true);
}

// ---- blob uploads ---------------------------------------------------------

// The bytes of small file i of the upload run: 1 to 16 KiB, like notes.
std::string SmallFile(int i) {
  // The size jumps about with i but is fixed for each i: file 0 has 1024 bytes, file 1 has 1024 +
  // 7919 = 8943, and file 2 has 1024 + (15838 % 15360) = 1502. The largest possible size is 16383.
  std::string b(1024 + (static_cast<size_t>(i) * 7919) % (15 * 1024), '\0');
  // The index goes into the start value, so each file gets its own byte sequence, and the same one
  // on every call. The baseline and the server therefore store identical data.
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(i);
  for (char& c : b) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte of the state: in a generator of this multiply-and-add kind the low bits
    // repeat after a short while.
    c = static_cast<char>(x >> 24);
  }
  return b;
}

// The baseline: the same rows into the blobs table, one transaction and so
// one commit (WAL, synchronous FULL: one fsync) per blob; files/s.
double RawSQLiteBlobs(const std::string& dir, int64_t user, int files) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir + "/pelnik.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db,
               "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"
               " PRAGMA synchronous = FULL;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO blobs (hash, user_id, size, content) VALUES (?1, ?2, ?3, ?4)"
                     " ON CONFLICT (hash, user_id) DO NOTHING",
                     -1, &put, nullptr);
  // All contents are made before the clock starts, so generating them is not timed.
  std::vector<std::string> bytes;
  for (int i = 0; i < files; ++i) bytes.push_back(SmallFile(i));
  auto t0 = SteadyClock::now();
  for (int i = 0; i < files; ++i) {
    std::string hash = auth::Sha256Hex(bytes[i]);
    // A transaction per file is the point of this baseline: each blob pays for its own commit.
    // Grouping the files here would change what the ratio says.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(put, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(put, 2, user);
    sqlite3_bind_int64(put, 3, static_cast<int64_t>(bytes[i].size()));
    // Bound without a copy, which is fine because `bytes` is not changed while the statement uses
    // it.
    sqlite3_bind_blob(put, 4, bytes[i].data(), static_cast<int>(bytes[i].size()), SQLITE_STATIC);
    if (sqlite3_step(put) != SQLITE_DONE) std::cerr << "raw blob: " << sqlite3_errmsg(db) << "\n";
    sqlite3_reset(put);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  double secs = Seconds(t0, SteadyClock::now());
  sqlite3_finalize(put);
  sqlite3_close(db);
  return files / secs;
}

// `files` uploads over `conns` keep-alive connections to a server on a
// fresh SQLite data folder; files/s, 0 when an upload failed.
double ServerBlobs(int files, int conns, std::string* why) {
  TempDir dir;
  Seeded s = Seed(dir.path(), 1);
  ServerProcess srv(Opts(dir.path()));
  if (!srv.Start()) {
    *why = "server did not start";
    return 0;
  }
  // Contents and hashes are ready before the clock starts, and the threads only read them, so they
  // share them without a lock.
  std::vector<std::string> bytes, hashes;
  for (int i = 0; i < files; ++i) {
    bytes.push_back(SmallFile(i));
    hashes.push_back(auth::Sha256Hex(bytes.back()));
  }
  // The next file to upload. Every thread draws its index from here, so each file is sent once and
  // a fast connection simply takes more of them.
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  auto t0 = SteadyClock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < conns; ++c)
    ts.emplace_back([&] {
      HttpConn conn(srv.port());
      // The index is drawn before it is tested. At the end each thread draws one that is out of
      // range and stops there.
      for (int i = next++; i < files && !failed; i = next++) {
        HttpCall put;
        put.method = "PUT";
        put.target = "/api/v1/blobs/" + hashes[i];
        put.headers = {{"Authorization", "Bearer " + s.token}, {"Content-Type", "application/octet-stream"}};
        put.body = bytes[i];
        put.timeoutMs = 120000;
        HttpReply r = conn.Do(put);
        // Expects 201 and nothing else. The database is new and the files differ, so each upload
        // should create a blob.
        if (r.status != 201) {
          std::lock_guard<std::mutex> l(mu);
          *why = "upload failed: " + std::to_string(r.status) + " " + r.body.substr(0, 200);
          // The other threads see this before their next upload and stop.
          failed = true;
        }
      }
    });
  for (auto& t : ts) t.join();
  double secs = Seconds(t0, SteadyClock::now());
  // 0 is the failure value; BenchBlobUploads tests for it and takes the reason from *why.
  return failed ? 0 : files / secs;
}

void BenchBlobUploads() {
  std::cerr << "blob uploads\n";
  const int files = gSmoke ? 500 : 10100, conns = 16;
  const std::string loadBefore = LoadAverage();
  // Baseline, server, baseline on fresh files. One round: the baseline pays
  // one fsync per file, minutes on a slow disk.
  std::vector<std::pair<double, std::string>> rounds;
  std::string why;
  // A single pass. The sorting and the median below work for any number of rounds, so raising the
  // count needs no other change here.
  for (int i = 0; i < 1; ++i) {
    double before = 0, after = 0;
    {
      // The block ends the life of this folder before the server's run begins.
      TempDir dir;
      Seeded raw = Seed(dir.path(), 1);
      before = RawSQLiteBlobs(dir.path(), raw.user, files);
    }
    double server = ServerBlobs(files, conns, &why);
    {
      TempDir dir;
      Seeded raw = Seed(dir.path(), 1);
      after = RawSQLiteBlobs(dir.path(), raw.user, files);
    }
    // Leaves `rounds` empty, which turns the row into a skipped one with the reason ServerBlobs
    // gave.
    if (server <= 0) break;
    double ratio = server / ((before + after) / 2);
    std::cerr << "  round " << i + 1 << ": server " << Fmt(server, 0) << " files/s, one commit per blob "
              << Fmt(before, 0) << " before, " << Fmt(after, 0) << " after: " << Fmt(ratio) << "\n";
    // The ratio comes first in the pair, so the plain sort below orders the rounds by it, and the
    // text with the rates travels along.
    rounds.emplace_back(ratio, Fmt(server, 0) + " vs " + Fmt((before + after) / 2, 0) + " files/s");
  }
  const std::string name = "blob upload, " + std::to_string(files) + " small files over " + std::to_string(conns) +
                           " conns: files/s vs raw SQLite with one commit per blob";
  if (rounds.empty()) {
    Skip(name, ">= 1.5", why);
    return;
  }
  std::sort(rounds.begin(), rounds.end());
  std::string all;
  for (const auto& r : rounds) all += (all.empty() ? "" : " ") + Fmt(r.first);
  const auto& mid = rounds[rounds.size() / 2];
  Add(name, Fmt(mid.first) + " (" + mid.second + ")", ">= 1.5", mid.first >= 1.5);
  Add("load average while uploading (shared machine)", loadBefore + " -> " + LoadAverage(), "reported", true);
}

// ---- MCP search memory ----------------------------------------------------

// The server's anonymous resident memory (heap, not the mapped database).
long RssAnonKiB(pid_t pid) { return ProcKiB(pid, "RssAnon:"); }

// Four large notes searched by one call, then by eight at once: the peak
// growth of the server's anonymous memory per concurrent search, in notes.
void BenchMCPSearch() {
  std::cerr << "MCP search memory\n";
  // Also the unit of the result: growth is expressed in notes of this size, so the smoke and full
  // figures can be held against the same limit.
  const size_t noteBytes = gSmoke ? (4u << 20) : (50u << 20);
  const std::string name = "MCP notes_search over 4 notes of " + std::to_string(noteBytes >> 20) +
                           " MiB: peak anonymous memory per search, in notes (1 search; 8 at once)";
  TempDir dir;
  // The client sends this token as it is, while the store below gets only its SHA-256 hash. Both
  // must come from the same string.
  const std::string token = "pelnik_mcp_" + std::string(48, 'b');
  {
    std::unique_ptr<store::SQLiteStore> st;
    Ctx bg;
    if (!store::ConnectSQLite(bg, dir.path() + "/pelnik.db", &st).ok() || !st->Migrate(bg).ok())
      return Skip(name, "<= 1 note per search", "seed failed");
    int64_t user = 0, vault = 0;
    st->CreateUser(bg, "mcp@example.test", "x", &user);
    st->CreateVault(bg, user, "v", &vault);
    st->CreateMCPToken(bg, auth::Sha256Hex(token), user, "bench");
    // Each line contains both words of the query, "Needle" with a capital and 笔记, so all four
    // notes have to match from their first line on.
    std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit 笔记 Needle\n";
    for (int n = 0; n < 4; ++n) {
      std::string note;
      // The full size is known, so the note is built in one allocation instead of growing up to 50
      // MiB step by step.
      note.reserve(noteBytes);
      while (note.size() + line.size() <= noteBytes) note += line;
      const std::string hash = auth::Sha256Hex(note);
      // The content is stored before the head and the log entry that refer to it by hash.
      st->PutBlob(bg, hash, user, note);
      std::unique_ptr<store::Tx> tx;
      st->BeginTx(bg, &tx);
      const std::string path = "big" + std::to_string(n) + ".md";
      // The head and its log entry go through one transaction, so the note appears with both or
      // not at all.
      tx->UpsertHead(bg, store::Head{vault, path, 1, hash, false});
      store::Change c{0, vault, "bench", "big" + std::to_string(n), path, "upsert", hash, 1, 0, {}, user};
      tx->AppendChange(bg, &c);
      tx->Commit();
    }
    st->Close();
  }
  ServerProcess srv(Opts(dir.path()));
  if (!srv.Start()) return Skip(name, "<= 1 note per search", "server did not start");
  HttpCall call;
  call.method = "POST";
  call.target = "/mcp";
  call.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  call.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"notes_search",)"
              R"("arguments":{"query":"needle 笔记","limit":5}}})";
  call.timeoutMs = 300000;
  // Runs `concurrent` searches at once and gives the peak growth per search, in notes. With 50 MiB
  // notes, a growth of 100 MiB during eight searches is 2 notes, or 0.25 per search. *ok is true
  // only if every search succeeded.
  auto run = [&](int concurrent, bool* ok) {
    const long base = RssAnonKiB(srv.pid());
    std::atomic<bool> done{false};
    // Written by the sampler thread alone once it runs, and read again only after it has been
    // joined, so it need not be atomic.
    long peak = base;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, RssAnonKiB(srv.pid()));
        // The memory is sampled every few milliseconds while the searches run, since a reading
        // after the replies would miss what was freed by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < concurrent; ++i)
      ts.emplace_back([&] {
        HttpReply r = Http(srv.port(), call);
        // The reply must report four matches. A search that failed or stopped early would use
        // little memory and pass the limit for the wrong reason.
        if (r.status == 200 && r.body.find("4 篇匹配") != std::string::npos) ++good;
      });
    for (auto& t : ts) t.join();
    done = true;
    sampler.join();
    *ok = good == concurrent;
    return double(peak - base) * 1024 / double(noteBytes) / concurrent;
  };
  bool ok1 = false, ok8 = false;
  // The single search comes first, on a server that has not searched yet. The run of eight takes
  // its own base afterwards, so memory kept from the first search is not counted as its growth.
  double one = run(1, &ok1);
  double eight = run(8, &ok8);
  Add(name, Fmt(one) + "; " + Fmt(eight) + (ok1 && ok8 ? "" : " (a search failed)"), "<= 1 note per search",
      ok1 && ok8 && one <= 1 && eight <= 1);
}

// ---- pull ----------------------------------------------------------------

void FillLog(const std::string& dir, int64_t vault, int n) {
  // Writes `n` log entries straight into the database. It expects a seeded database that no server
  // has open yet, and it is not timed.
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/pelnik.db").c_str(), &db);
  // Durability does not matter for generated data, so there is no syncing and a single transaction
  // for all rows. With a commit per row, a million entries would take far too long.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO changes (vault_id, device_id, client_change_id, path, op, blob_hash,"
                     " version, base_version) VALUES (?1, 'gen', ?2, ?3, 'upsert', 'h', 1, 0)",
                     -1, &st, nullptr);
  for (int i = 0; i < n; ++i) {
    std::string id = "g" + std::to_string(i);
    // Spreads the files over 1000 folders: entry 1234 becomes notes/234/g1234.md.
    std::string path = "notes/" + std::to_string(i % 1000) + "/" + id + ".md";
    sqlite3_bind_int64(st, 1, vault);
    sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // After the commit the checkpoint moves the rows from the write-ahead log into the database file
  // and empties the log, so the server does not start its reads with a huge one.
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Sends the same call `n` times in a row over one connection and returns each round trip in ms.
// Failed calls are timed too and counted in *bad, which is added to and never reset, so one
// counter can serve several calls.
std::vector<double> Latencies(int port, const HttpCall& call, int n, int* bad) {
  HttpConn conn(port);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = SteadyClock::now();
    HttpReply r = conn.Do(call);
    ms.push_back(Seconds(t0, SteadyClock::now()) * 1000);
    if (r.status != 200) ++*bad;
  }
  return ms;
}

// Starts nginx on a free loopback port serving `root`; returns its pid.
pid_t StartNginx(const std::string& dir, const std::string& root, int* port) {
  *port = FreePort();
  // The stream is a temporary: it is closed, and the file complete, at the end of the statement
  // and so before the fork. "daemon off" keeps nginx in the foreground, so the pid from fork is
  // the one StopNginx can signal and wait for.
  std::ofstream(dir + "/nginx.conf")
      << "daemon off; user root; worker_processes auto; pid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log;\n"
      << "events { worker_connections 4096; }\n"
      << "http { access_log off; default_type application/octet-stream;\n"
      << " keepalive_requests 100000000;\n"
      << " client_body_temp_path " << dir << "/cb; proxy_temp_path " << dir << "/px;\n"
      << " fastcgi_temp_path " << dir << "/fc; uwsgi_temp_path " << dir << "/uw; scgi_temp_path " << dir
      << "/sc;\n"
      << " server { listen 127.0.0.1:" << *port << "; root " << root << "; } }\n";
  pid_t pid = fork();
  if (pid == 0) {
    // The child's output goes to /dev/null, so it cannot mix with the result table on stdout.
    int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 1);
    dup2(nul, 2);
    execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), (char*)nullptr);
    // Reached only if nginx could not be started. _exit leaves without flushing the stdio buffers
    // copied from the parent or running its exit handlers.
    _exit(127);
  }
  // Waits up to 100 * 50 ms = 5 s. Any HTTP status shows that the port answers, even an error for
  // "/"; only 0 means there was no reply.
  for (int i = 0; i < 100; ++i) {
    if (Http(*port, GetCall("/")).status != 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Covers an nginx that hangs as well as a child that has already exited. The waitpid collects
  // it, so no zombie stays behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

void StopNginx(pid_t pid) {
  // StartNginx answers -1 on failure, and kill with -1 would signal every process this user may
  // signal; 0 would mean our own process group.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Turns a size as wrk prints it into bytes. atof stops at the unit, so "1.50GB" gives 1.5 * 1024^3
// = 1610612736. The longer units are looked for by name; a plain "512.00B" matches none of them
// and stays as it is.
double ParseUnit(const std::string& num) {
  double v = std::atof(num.c_str());
  if (num.find("GB") != std::string::npos) v *= 1024.0 * 1024 * 1024;
  else if (num.find("MB") != std::string::npos) v *= 1024.0 * 1024;
  else if (num.find("KB") != std::string::npos) v *= 1024.0;
  return v;
}

// Runs wrk; answers requests/s and bytes/s (0 on failure).
std::pair<double, double> Wrk(int port, const std::string& path, int conns, const std::string& header) {
  // wrk runs four threads, so `conns` should be at least 4. The string goes through a shell: the
  // header sits in single quotes and must not contain one, and the path is not quoted at all.
  std::string cmd = "wrk -t4 -c" + std::to_string(conns) + " -d" + (gSmoke ? "1s" : "5s") + " --timeout 5s ";
  if (!header.empty()) cmd += "-H '" + header + "' ";
  cmd += "http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {0, 0};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  double rps = 0, bps = 0;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // 13 is the length of "Requests/sec:", and "Transfer/sec:" is just as long. If wrk is not
    // installed, neither line appears and both results stay 0.
    if (line.rfind("Requests/sec:", 0) == 0) rps = std::atof(line.c_str() + 13);
    if (line.rfind("Transfer/sec:", 0) == 0) {
      std::istringstream l(line.substr(13));
      std::string v;
      l >> v;
      bps = ParseUnit(v);
    }
    // Only reported: error replies remain part of the request rate that wrk prints.
    if (line.find("Non-2xx") != std::string::npos) std::cerr << "  wrk: " << line << "\n";
  }
  return {rps, bps};
}

void BenchPullAndHTTP() {
  std::cerr << "pull\n";
  const int entries = gSmoke ? 20000 : 1000000;
  const int samples = gSmoke ? 20 : 300;
  TempDir dir;
  Seeded s = Seed(dir.path(), 1);
  FillLog(dir.path(), s.vaults[0], entries);
  ServerProcess srv(Opts(dir.path()));
  if (!srv.Start()) return Skip("pull", "p50 <= 3 ms", "server did not start");

  // Sequence numbers are the log's row ids: 1..entries here.
  struct At {
    const char* name;
    int64_t cursor;
  };
  // Filled in the order start, middle, end, which the ratio below relies on when it uses elements
  // 2 and 0.
  std::vector<double> p50s;
  std::string fig;
  int bad = 0;
  double worstP50 = 0;
  // The last position leaves exactly one full page: with 1000000 entries, cursor 999500 is
  // followed by 999501 to 1000000. All three positions thus return 500 entries, and a difference
  // in time comes from the position and not from the page size.
  for (At at : {At{"start", 0}, At{"middle", entries / 2}, At{"end", entries - 500}}) {
    HttpCall c = GetCall("/api/v1/sync/changes?limit=500&vault_id=" + std::to_string(s.vaults[0]) +
                             "&cursor=" + std::to_string(at.cursor),
                         s.token);
    // These timings are thrown away, but a failed call still counts in `bad` and makes the rows
    // miss their target.
    Latencies(srv.port(), c, 3, &bad);  // warm
    std::vector<double> ms = Latencies(srv.port(), c, samples, &bad);
    double p50 = Pct(ms, 50), p99 = Pct(ms, 99);
    p50s.push_back(p50);
    worstP50 = std::max(worstP50, p50);
    fig += std::string(fig.empty() ? "" : "; ") + at.name + " " + Fmt(p50) + "/" + Fmt(p99);
  }
  // Shows whether a pull gets slower as the cursor moves deeper into the log.
  double ratio = p50s[2] / p50s[0];
  Add("pull: p50/p99 ms at cursor start, middle, end (" + std::to_string(entries) + " entries, pages of 500)",
      fig, "p50 <= 3 ms", worstP50 <= 3.0 && bad == 0);
  Add("pull: end/start p50 ratio", Fmt(ratio), "<= 1.5", ratio <= 1.5 && bad == 0);

  // HTTP figures against nginx serving the same bytes.
  std::cerr << "healthz / blob vs nginx\n";
  // The server's own reply body becomes the file that nginx serves, so both send the same content.
  HttpReply hz = Http(srv.port(), GetCall("/healthz"));
  std::string blob(1 << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
  HttpCall put;
  put.method = "PUT";
  put.target = "/api/v1/blobs/mib";
  put.headers = {{"Authorization", "Bearer " + s.token}, {"Content-Type", "application/octet-stream"}};
  put.body = blob;
  HttpReply pr = Http(srv.port(), put);
  TempDir ng;
  std::string www = ng.path() + "/www";
  std::filesystem::create_directories(www);
  std::ofstream(www + "/healthz", std::ios::binary) << hz.body;
  std::ofstream(www + "/mib", std::ios::binary) << blob;
  int nport = 0;
  pid_t npid = StartNginx(ng.path(), www, &nport);
  // All three conditions are checked before any load: without nginx, a healthy server and the
  // stored blob the comparisons would divide by failed runs.
  if (npid < 0 || hz.status != 200 || pr.status != 201) {
    // Also right when nginx never started, as StopNginx ignores a pid of -1.
    StopNginx(npid);
    Skip("GET /healthz vs nginx", ">= 0.5", "nginx or the server did not answer");
    Skip("blob GET 1 MiB vs nginx", ">= 0.8", "nginx or the server did not answer");
    return;
  }
  auto [srvRps, srvHzBps] = Wrk(srv.port(), "/healthz", gSmoke ? 8 : 64, "");
  auto [ngRps, ngHzBps] = Wrk(nport, "/healthz", gSmoke ? 8 : 64, "");
  // A failed nginx run gives 0, which then misses the target instead of dividing by zero.
  double hzRatio = ngRps > 0 ? srvRps / ngRps : 0;
  Add("GET /healthz req/s vs nginx (64 keep-alive conns)",
      Fmt(hzRatio) + " (" + Fmt(srvRps, 0) + " vs " + Fmt(ngRps, 0) + ")", ">= 0.5", hzRatio >= 0.5);
  // The server's blob route gets the access token; nginx serves its copy without one.
  auto [srvBRps, srvBps] = Wrk(srv.port(), "/api/v1/blobs/mib", 16, "Authorization: Bearer " + s.token);
  auto [ngBRps, ngBps] = Wrk(nport, "/mib", 16, "");
  double bRatio = ngBps > 0 ? srvBps / ngBps : 0;
  Add("blob GET 1 MiB bytes/s vs nginx (16 conns)",
      Fmt(bRatio) + " (" + Fmt(srvBps / 1048576, 0) + " vs " + Fmt(ngBps / 1048576, 0) + " MiB/s)",
      ">= 0.8", bRatio >= 0.8);
  // nginx is a plain child process with no owner object, so each path out of this function after
  // StartNginx has to stop it by hand.
  StopNginx(npid);
}

// ---- reads under heavy writes ----------------------------------------------

// CPU seconds (user + system) a process has used so far.
double ProcCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  // Unlike ProcessCPU, this one answers 0 when the process cannot be read, so the difference taken
  // by ReadsUnderWrites needs no special case.
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The result of one mixed run. `ok` only says that the server started and the run went through;
// failed reads are counted in `bad`.
struct WritesRun {
  bool ok = false;
  std::vector<double> pullMs, hzMs;
  int bad = 0;
  long uploadedMiB = 0, pushed = 0;
  double serverCpu = 0, wall = 0;
  std::string load;
};

// 8 writers upload blobs and push large batches while one client pulls a
// page and another asks /healthz, each every 5 ms, on `binary` ("": ours).
WritesRun ReadsUnderWrites(const std::string& binary) {
  WritesRun run;
  const int writers = 8;
  const size_t blobSize = gSmoke ? (1u << 20) : 50u * 1024 * 1024;
  const int batch = gSmoke ? 200 : 5000;
  const auto duration = std::chrono::milliseconds(gSmoke ? 1500 : 15000);
  TempDir dir;
  // One vault per writer and one more for the reader. Nothing is pushed into that last vault, so
  // each pull returns the same page and its time changes only with the load around it.
  Seeded s = Seed(dir.path(), writers + 1);
  FillLog(dir.path(), s.vaults[writers], 5000);
  ServerOptions o = Opts(dir.path());
  o.binary = binary;
  ServerProcess srv(o);
  if (!srv.Start()) return run;
  const double cpu0 = ProcCpuSeconds(srv.pid());
  const auto t0 = SteadyClock::now();
  std::atomic<bool> stop{false};
  std::atomic<long> uploaded{0}, pushed{0};
  std::vector<std::thread> ts;
  // One buffer for all uploads. The blobs differ in name, by writer and round, but not in content.
  std::string content(blobSize, 'w');
  for (int w = 0; w < writers; ++w)
    ts.emplace_back([&, w] {
      HttpConn conn(srv.port());
      // Bounds the data written even if `stop` came late: at most 100 blobs and 100 batches per
      // writer.
      for (int round = 0; round < 100 && !stop; ++round) {
        HttpCall put;
        put.method = "PUT";
        put.target = "/api/v1/blobs/w" + std::to_string(w) + "-" + std::to_string(round);
        put.headers = {{"Authorization", "Bearer " + s.token}, {"Content-Type", "application/octet-stream"}};
        put.body = content;
        put.timeoutMs = 120000;
        if (conn.Do(put).status == 201) uploaded += blobSize;
        // A big upload can take a while, so the flag is looked at again before the equally big
        // push.
        if (stop) break;
        std::string prefix = "w" + std::to_string(w) + "r" + std::to_string(round) + "-";
        HttpReply r = conn.Do(PushCall(s.token, "w" + std::to_string(w), PushBody(s.vaults[w], prefix, batch)));
        pushed += CountAccepted(r.body);
      }
    });
  std::mutex mu;
  auto reader = [&](HttpCall call, std::vector<double>* out) {
    HttpConn conn(srv.port());
    for (int i = 0; i < 100000 && !stop; ++i) {
      auto t0 = SteadyClock::now();
      HttpReply r = conn.Do(call);
      double ms = Seconds(t0, SteadyClock::now()) * 1000;
      std::lock_guard<std::mutex> l(mu);
      out->push_back(ms);
      if (r.status != 200) ++run.bad;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // The readers join only once uploads are in progress, so their samples do not begin on an idle
  // server.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // writers under way
  ts.emplace_back(reader,
                  GetCall("/api/v1/sync/changes?limit=500&cursor=0&vault_id=" + std::to_string(s.vaults[writers]),
                          s.token),
                  &run.pullMs);
  ts.emplace_back(reader, GetCall("/healthz"), &run.hzMs);
  std::this_thread::sleep_for(duration);
  // Threads finish the call they are in before they see this, so the run lasts somewhat longer
  // than `duration`. That is why the wall time is measured and not taken from the constant.
  stop = true;
  for (auto& t : ts) t.join();
  // Read after the joins, so the CPU time includes the last writes, and before the server goes
  // away.
  run.serverCpu = ProcCpuSeconds(srv.pid()) - cpu0;
  run.wall = Seconds(t0, SteadyClock::now());
  run.uploadedMiB = uploaded / 1048576;
  run.pushed = pushed;
  run.load = LoadAverage();
  run.ok = true;
  return run;
}

// Puts a run into one line; wherever two figures are paired, pulls come first and /healthz second.
std::string WritesFigure(const WritesRun& r) {
  return "p50 " + Fmt(Pct(r.pullMs, 50), 1) + " / " + Fmt(Pct(r.hzMs, 50), 1) + ", p99 " + Fmt(Pct(r.pullMs, 99)) +
         " / " + Fmt(Pct(r.hzMs, 99)) + " ms (" + std::to_string(r.pullMs.size()) + "+" +
         std::to_string(r.hzMs.size()) + " reads; " + std::to_string(r.uploadedMiB) + " MiB of blobs, " +
         std::to_string(r.pushed) + " changes written; server " + Fmt(r.serverCpu, 1) + " CPU-s in " +
         Fmt(r.wall, 1) + " s; load " + r.load + ")";
}

void BenchReadsUnderWrites() {
  std::cerr << "reads under writes\n";
  // PELNIK_BENCH_BASELINE_SERVER: the same run against another build, in
  // the order baseline, ours, baseline, so both see the same machine.
  const char* base = std::getenv("PELNIK_BENCH_BASELINE_SERVER");
  // A variable that is set but empty counts as not set.
  const bool withBase = base != nullptr && *base != 0;
  WritesRun b1, b2;
  if (withBase) b1 = ReadsUnderWrites(base);
  WritesRun ours = ReadsUnderWrites("");
  if (withBase) b2 = ReadsUnderWrites(base);
  if (!ours.ok) return Skip("reads under writes", "p99 <= 50 ms", "server did not start");
  const double p99pull = Pct(ours.pullMs, 99), p99hz = Pct(ours.hzMs, 99);
  Add("reads under heavy writes: pulls / /healthz", WritesFigure(ours), "p99 <= 50 ms",
      p99pull <= 50 && p99hz <= 50 && ours.bad == 0);
  if (withBase) {
    // Both baseline runs get a row of their own, so their spread shows how much the machine itself
    // varied around our run.
    for (const WritesRun* b : {&b1, &b2}) {
      if (!b->ok) {
        Skip("reads under heavy writes on the baseline build", "reported", "server did not start");
        continue;
      }
      // Ours over the baseline, so a value below 1 means ours had the lower p99. A baseline
      // without samples has a p99 of 0 and gives a ratio of 0.
      const double pullRatio = Pct(b->pullMs, 99) > 0 ? p99pull / Pct(b->pullMs, 99) : 0;
      const double hzRatio = Pct(b->hzMs, 99) > 0 ? p99hz / Pct(b->hzMs, 99) : 0;
      Add("reads under heavy writes on the baseline build",
          "ours/baseline p99 " + Fmt(pullRatio) + " / " + Fmt(hzRatio) + "; " + WritesFigure(*b), "reported", true);
    }
  }
}

// ---- logins and RSS ------------------------------------------------------

void BenchLoginsAndIdle() {
  std::cerr << "idle RSS\n";
  {
    // A block of its own, so this server and its folder are gone before the one for the logins
    // starts.
    TempDir dir;
    Seed(dir.path(), 1);
    ServerProcess srv(Opts(dir.path()));
    if (!srv.Start()) return Skip("idle RSS", "<= 20 MiB", "server did not start");
    // Leaves time for startup to settle, so that the reading is one of an idle server.
    std::this_thread::sleep_for(std::chrono::milliseconds(gSmoke ? 200 : 1000));
    double mib = ProcKiB(srv.pid(), "VmRSS:") / 1024.0;
    Add("idle server RSS (MiB)", Fmt(mib, 1), "<= 20", mib <= 20);
  }
  std::cerr << "64 concurrent logins\n";
  const int logins = gSmoke ? 4 : 64;
  TempDir dir;
  // This user needs a real hash, because the logins check the password. Sections that use only
  // tokens are seeded with a plain "x".
  Seed(dir.path(), 1, auth::HashPassword("bench-password"));
  ServerProcess srv(Opts(dir.path()));
  if (!srv.Start()) return Skip("logins", "peak RSS", "server did not start");
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < logins; ++i)
    ts.emplace_back([&] {
      HttpCall c;
      c.method = "POST";
      c.target = "/api/v1/auth/login";
      c.headers = {{"Content-Type", "application/json"}};
      c.body = R"({"email":"bench@example.test","password":"bench-password"})";
      c.timeoutMs = 120000;
      // Like a client: a full hashing queue (503) is retried after the pause it names.
      for (int attempt = 0; attempt < 100; attempt++) {
        HttpReply r = Http(srv.port(), c);
        if (r.status == 200) ++ok;
        // Only a full queue is worth another try. Success and every other status end the attempts
        // of this client.
        if (r.status != 503) break;
        // atoi gives 0 for a missing or non-numeric header, and max turns that into a pause of one
        // second, so the retries never spin.
        std::this_thread::sleep_for(std::chrono::seconds(std::max(1, std::atoi(r.Header("Retry-After").c_str()))));
      }
    });
  for (auto& t : ts) t.join();
  // The kernel keeps this high-water mark itself, so no sampling is needed, but it must be read
  // while the server is still running.
  double peak = ProcKiB(srv.pid(), "VmHWM:") / 1024.0;
  // The limit grows with the number of hashes that may run at once: 64 MiB for each slot plus 64
  // MiB for everything else. With 4 slots it is 4 * 64 + 64 = 320 MiB.
  double bound = auth::HashSlots() * 64.0 + 64;
  Add("64 concurrent logins: peak RSS (MiB)",
      Fmt(peak, 0) + " (" + std::to_string(ok.load()) + "/" + std::to_string(logins) + " ok, " + std::to_string(auth::HashSlots()) +
          " hash slots)",
      "<= " + Fmt(bound, 0), peak <= bound && ok == logins);
  // The row is named for the full run, so in smoke mode the one just added gets the true number of
  // logins.
  if (gSmoke) gRows.back().name = std::to_string(logins) + " concurrent logins (smoke): peak RSS (MiB)";
}

// ---- hostile clients ------------------------------------------------------

void BenchHardening() {
  std::cerr << "hostile clients\n";
  // Decoding a many-keyed JSON object, against nlohmann's own DOM of
  // std::map (n log n) as the baseline.
  {
    const int keys = 160000;
    std::string body = "{";
    // Each member ends with a comma, which is valid only because the next line adds one last
    // member without one.
    for (int i = 0; i < keys; i++) body += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    body += "\"refresh_token\":\"x\"}";
    auto t0 = SteadyClock::now();
    api::Request r;
    r.body = body;
    api::Response w;
    std::string token;
    // The key that is read stands at the very end of the object, so finding it means that all the
    // keys before it have been decoded.
    api::decodeBody(w, r, [&](api::Fields& f) { token = f.Str("refresh_token"); });
    double ours = Seconds(t0, SteadyClock::now()) * 1000;
    t0 = SteadyClock::now();
    auto plain = nlohmann::json::parse(body);
    double base = Seconds(t0, SteadyClock::now()) * 1000;
    Add("decode 160,000 JSON keys (1.7 MiB): ms vs nlohmann::json parse",
        Fmt(ours, 0) + " vs " + Fmt(base, 0) + " ms (" + Fmt(ours / std::max(base, 0.001)) + "x)",
        "<= 3x", token == "x" && ours <= 3 * base);
  }

  TempDir dir;
  Seeded seed = Seed(dir.path(), 1, auth::HashPassword("bench-password"));
  ServerProcess srv(Opts(dir.path()));
  if (!srv.Start()) return Skip("hostile clients", "bounded RSS", "server did not start");
  const int port = srv.port();
  auto rss = [&] { return ProcKiB(srv.pid(), "VmRSS:") / 1024.0; };
  // Keeps the half-sent requests open. The server's memory has to be read while these connections
  // exist, not after they are gone.
  std::vector<std::unique_ptr<HttpConn>> held;

  // An endless chunk-extension line, 32 MiB of it (the connection closes
  // at the read-buffer cap).
  {
    double before = rss();
    HttpConn c(port);
    // The request announces a chunk of 5 bytes and starts an extension, but the end of that line
    // never comes. All that follows belongs to the same unfinished line.
    c.SendRaw("POST /api/v1/auth/refresh HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;e=");
    std::string piece(64 * 1024, 'a');
    // Counts only the pieces that SendRaw took. The loop ends at the size limit or when sending
    // fails, which is what a connection closed by the server leads to.
    size_t sent = 0;
    while (sent < (gSmoke ? 8u : 32u) * 1024 * 1024 && c.SendRaw(piece)) sent += piece.size();
    // Read while `c` is still open, so what the server holds for this connection is included.
    double grew = rss() - before;
    Add("endless chunk line: server RSS growth (MiB) after sending", Fmt(grew, 1) + " (" +
        std::to_string(sent >> 20) + " MiB taken of " + std::to_string(gSmoke ? 8 : 32) + ")",
        "<= 8", grew <= 8);
  }
  // Unauthenticated 50 MiB uploads: 30 that send 1 MiB of body each, and
  // connections that send only such a header.
  {
    double before = rss();
    const int uploads = gSmoke ? 10 : 30;
    for (int i = 0; i < uploads; i++) {
      held.push_back(std::make_unique<HttpConn>(port));
      // Announces 50 MiB and then sends only the first of them, so the server is left waiting for
      // the rest of a body it has no token for.
      held.back()->SendRaw("PUT /api/v1/blobs/x" + std::to_string(i) +
                           " HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n");
      held.back()->SendRaw(std::string(1 << 20, 'u'));
    }
    const int headers = gSmoke ? 200 : 2000;
    for (int i = 0; i < headers; i++) {
      held.push_back(std::make_unique<HttpConn>(port));
      // Only the header is sent. Memory set aside from the announced 8,000,000 bytes alone would
      // show up here many times over.
      held.back()->SendRaw("POST /api/v1/auth/refresh HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n");
    }
    // Gives the server time to read what has been sent before its memory is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double grew = rss() - before;
    Add("unauthenticated 50 MiB uploads + header-only bodies: server RSS growth (MiB)",
        Fmt(grew, 1) + " (" + std::to_string(uploads) + " uploads, " + std::to_string(headers) + " headers)",
        "<= 64", grew <= 64);
    // Closes all these connections, so they do not weigh on the login flood measured next.
    held.clear();
  }
  // Other routes while 200 clients flood wrong-password logins: p99 of a
  // plain GET /api/v1/vaults against the same GET on the quiet server.
  {
    int bad = 0;
    HttpCall list = GetCall("/api/v1/vaults", seed.token);
    // Measured before the flood starts, on the same server and with the same call, so the two
    // figures differ only in the load.
    std::vector<double> quiet = Latencies(port, list, gSmoke ? 50 : 200, &bad);
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0}, busy{0};
    std::vector<std::thread> flood;
    const int attackers = gSmoke ? 16 : 200;
    for (int i = 0; i < attackers; i++)
      flood.emplace_back([&, i] {
        HttpCall c;
        c.method = "POST";
        c.target = "/api/v1/auth/login";
        // Each client names its own source. The last two parts come from i / 250 and i % 250,
        // which keeps both within the range of an address byte; client 251 would get 1 and 1.
        c.headers = {{"X-Real-IP", "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250)}};
        c.body = R"({"email":"bench@example.test","password":"wrong"})";
        c.timeoutMs = 30000;
        // Ends the flood by itself even if `stop` came late; the list calls are timed while it
        // runs.
        auto end = SteadyClock::now() + std::chrono::seconds(gSmoke ? 3 : 8);
        while (!stop && SteadyClock::now() < end) {
          int st = Http(port, c).status;
          ++answered;
          if (st == 503) ++busy;
        }
      });
    // Lets the flood build up before the loaded samples begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> loaded = Latencies(port, list, gSmoke ? 50 : 200, &bad);
    stop = true;
    for (auto& t : flood) t.join();
    double q = Pct(quiet, 99), l = Pct(loaded, 99);
    // The limit is absolute and applies to the loaded p99; the quiet figure is shown for
    // comparison only. A single failed list call, in either phase, misses the target.
    Add("GET /api/v1/vaults p99 ms during a login flood (" + std::to_string(attackers) + " clients) vs quiet",
        Fmt(l) + " vs " + Fmt(q) + " ms (" + std::to_string(busy.load()) + " of " +
            std::to_string(answered.load()) + " logins told 503)",
        "<= 50 ms", bad == 0 && l <= 50);
  }
}

// ---- WebSocket notices ---------------------------------------------------

void BenchWs() {
  std::cerr << "websocket\n";
  // The devices are spread over the users, 5000 / 50 = 100 each. A push reaches that many devices,
  // so 10 pushes a second make 10 * 5000 / 50 = 1000 notices a second.
  const int conns = gSmoke ? 200 : 5000, users = gSmoke ? 10 : 50;
  const int rate = 10, secs = gSmoke ? 2 : 30;  // pushes/s; each reaches conns/users devices
  const std::string name = "WebSocket: " + std::to_string(conns) + " devices, " +
                           std::to_string(rate * conns / users) + " notices/s for " + std::to_string(secs) +
                           " s: delivery; p99 latency; server RSS per idle connection";
  const std::string target = "100%; <= 20 ms; <= 16 KiB";
  TempDir dir;
  std::vector<std::string> tokens;
  std::vector<long long> vaults;
  {
    std::unique_ptr<store::SQLiteStore> st;
    Ctx bg;
    if (!store::ConnectSQLite(bg, dir.path() + "/pelnik.db", &st).ok() || !st->Migrate(bg).ok())
      return Skip(name, target, "seed failed");
    auth::Manager m(kSecret);
    for (int u = 0; u < users; ++u) {
      int64_t id = 0, v = 0;
      // Every user gets an address of their own, unlike SeedInto, which creates a single user.
      st->CreateUser(bg, "ws" + std::to_string(u) + "@example.test", "x", &id);
      st->CreateVault(bg, id, "v", &v);
      st->PutBlob(bg, "h", id, "content");
      std::string t;
      m.IssueAccess(id, &t);
      // tokens[u] and vaults[u] belong to the same user, so the two lists must be filled together
      // and in the same order.
      tokens.push_back(t);
      vaults.push_back(v);
    }
    st->Close();
  }
  ServerProcess srv(Opts(dir.path()));
  if (!srv.Start()) return Skip(name, target, "server did not start");
  bench::WsResult r = bench::RunWs(srv.port(), srv.pid(), tokens, vaults, conns, rate, secs);
  if (!r.ran) return Skip(name, target, "no WebSocket service (" + r.error + ")");
  // Without expected notices the share is 0. The test below also asks for `expected` above 0, so a
  // run in which nothing was sent does not pass as "0 of 0 delivered".
  double ratio = r.expected > 0 ? double(r.delivered) / r.expected : 0;
  Add(name,
      Fmt(ratio * 100, 1) + "% (" + std::to_string(r.delivered) + "/" + std::to_string(r.expected) + "); " +
          Fmt(r.p99ms) + " ms (push round trip p99 " + Fmt(r.pushP99ms) + " ms); " +
          Fmt(r.rssPerConnKiB, 1) + " KiB",
      target, r.delivered == r.expected && r.expected > 0 && r.p99ms <= 20 && r.rssPerConnKiB <= 16);
}

// For profiling by hand: a seeded server with a 1 MiB blob "mib" and a log,
// printed as curl commands, kept up for `secs` seconds.
void Hold(int secs) {
  TempDir dir;
  Seeded s = Seed(dir.path(), 1);
  FillLog(dir.path(), s.vaults[0], 20000);
  ServerProcess srv(Opts(dir.path()));
  if (!srv.Start()) return;
  HttpCall put;
  put.method = "PUT";
  put.target = "/api/v1/blobs/mib";
  put.headers = {{"Authorization", "Bearer " + s.token}};
  put.body.assign(1 << 20, 'm');
  Http(srv.port(), put);
  std::printf("pid %d\ncurl -H 'Authorization: Bearer %s' http://127.0.0.1:%d/api/v1/blobs/mib\n"
              "curl -H 'Authorization: Bearer %s' 'http://127.0.0.1:%d/api/v1/sync/changes?vault_id=%lld&limit=500'\n",
              int(srv.pid()), s.token.c_str(), srv.port(), s.token.c_str(), srv.port(),
              (long long)s.vaults[0]);
  // When stdout is a pipe or a file its buffer would hold the commands back until after the sleep,
  // when the server is about to go away.
  std::fflush(stdout);
  // The server lives only as long as `srv`, so this wait is what keeps it available to the printed
  // commands.
  std::this_thread::sleep_for(std::chrono::seconds(secs));
}

}  // namespace

// Runs the chosen sections one after another, so they do not load the machine for each other, then
// prints their rows. In full mode the exit status is 1 if a measured row missed its target, else
// 0.
int main(int argc, char** argv) {
  // Optional section names run only those: push (pgpush: only its PostgreSQL rows) uploads mcp pull
  // writes ws logins hostile.
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--smoke") gSmoke = true;
    else only.push_back(a);
  }
  // Without any names every section is wanted. A name that matches no section selects nothing.
  auto want = [&](const char* name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  // Writing to a connection the server has closed would otherwise kill this program with a signal.
  // Ignored, the write fails with an error instead, which the section with the endless chunk line
  // needs in order to stop sending.
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    // Raises the soft limit to the hard one. The WebSocket section opens 5000 connections and the
    // hostile one about 2000, more than common defaults allow. Child processes inherit the limit,
    // so this must come before the first server is started.
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // "hold" is no benchmark: it needs its number of seconds as second name, prints no table and
  // leaves before the sections. It comes after the limits so that its server has them too.
  if (only.size() == 2 && only[0] == "hold") {
    Hold(std::atoi(only[1].c_str()));
    return 0;
  }
  auto t0 = SteadyClock::now();
  // "push" already contains the PostgreSQL rows, so naming both sections does not run those twice.
  if (want("push")) BenchPush();
  else if (want("pgpush")) BenchPush(false);
  if (want("uploads")) BenchBlobUploads();
  if (want("mcp")) BenchMCPSearch();
  if (want("pull")) BenchPullAndHTTP();
  if (want("writes")) BenchReadsUnderWrites();
  if (want("ws")) BenchWs();
  if (want("logins")) BenchLoginsAndIdle();
  if (want("hostile")) BenchHardening();

  size_t w = 0;
  // The longest name sets the width of the first column, so the rows line up.
  for (const auto& r : gRows) w = std::max(w, r.name.size());
  std::printf("\n%-*s | %-40s | %-24s | %s\n", int(w), "benchmark", "figure", "target", "met");
  std::printf("%s\n", std::string(w + 80, '-').c_str());
  int missed = 0;
  for (const auto& r : gRows) {
    std::printf("%-*s | %-40s | %-24s | %s\n", int(w), r.name.c_str(), r.figure.c_str(), r.target.c_str(),
                !r.measured ? "n/a" : r.met ? "yes" : "NO");
    // Rows that were not measured are shown but never counted as missed.
    if (r.measured && !r.met) ++missed;
  }
  std::printf("(%s mode, %.0f s)\n", gSmoke ? "smoke" : "full", Seconds(t0, SteadyClock::now()));
  // Smoke mode proves the benchmarks run; targets are judged only in full runs.
  return gSmoke ? 0 : (missed ? 1 : 0);
}
