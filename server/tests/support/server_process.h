// Runs the built pelnik-server binary for process-level tests: a free
// loopback port, a temporary data folder, PELNIK_DISCOVERY=false, standard
// error captured.
//
// Store back-end: SQLite in the data folder by default. On PostgreSQL when
// `db` says "postgres", or when `db` is empty and the environment has
// PELNIK_TEST_DB=postgres (scripts/test.sh runs the process-level suites a
// second time so): the server then gets PELNIK_DB=postgres and
// PELNIK_DATABASE_URL of a fresh database on the test server
// (PELNIK_TEST_PG_URL), one database per data folder, so a server restarted
// on the same folder finds its data again. A test that sets PELNIK_DB in
// `env` chooses for itself.
#pragma once
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/tempdir.h"

namespace pelnik::testing {

using TempDir = pelnik::testsupport::TempDir;

struct ServerOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) the defaults
  bool waitHealthy = true;                 // wait until /healthz answers 200
  std::string dataDir;                     // "" → a new temporary folder
  int port = 0;                            // 0 → a free port
  std::string db;                          // "", "sqlite" or "postgres" (see above)
  std::string binary;                      // "" → ServerBinary()
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions opts = {});
  ~ServerProcess();  // kills the process if still running

  bool Start();  // false when it exited or never became healthy
  int port() const { return port_; }
  const std::string& dataDir() const { return dataDir_; }
  pid_t pid() const { return pid_; }
  // Whether this server runs (or will run) on PostgreSQL.
  bool onPostgres() const { return postgres_; }

  // Sends sig and waits up to timeoutMs for the exit; the exit status, or -1
  // when it did not exit (then it is killed), or 128+signal when signalled.
  // A deadline on the exit, generous for a sanitized build on a busy machine.
  int StopWith(int sig, int timeoutMs = 90000);
  // Waits for the process to exit by itself.
  int WaitExit(int timeoutMs);
  // Everything written to standard error so far.
  std::string Logs() const;
  // Waits until the logs contain `text`.
  bool WaitForLog(const std::string& text, int timeoutMs);

 private:
  ServerOptions opts_;
  std::unique_ptr<TempDir> ownDir_;
  std::string dataDir_;
  int port_ = 0;
  bool postgres_ = false;
  bool started_ = false;
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::thread reader_;
  // Takes what the pipe holds into logs_ (mu_ held); false at its end.
  bool DrainLocked() const;
  mutable std::mutex mu_;
  mutable std::string logs_;
  int exitStatus_ = -1;
};

// Path of the server binary under test.
std::string ServerBinary();

// Options of a server that signs its tokens with `secret`, on `dataDir`.
ServerOptions SignedBy(const std::string& secret, const std::string& dataDir);
// An access token for `user` that a server started with SignedBy(secret) accepts.
std::string AccessTokenFor(const std::string& secret, int64_t user);

}  // namespace pelnik::testing
