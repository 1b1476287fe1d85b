// Start-up helpers of pelnik-server: environment reading, the token-signing
// secret and safe writing of secret files.
#pragma once
#include <cstdint>
#include <string>

#include "util/err.h"

namespace pelnik {

// The variable's value; "" when unset (an empty value counts as unset).
std::string Env(const char* name);
// "1","true","yes","on" → true; "0","false","no","off" → false (after
// lower-casing, no trimming); anything else, unset included → def.
bool getbool(const char* name, bool def);
// A duration in milliseconds: a whole number of at least 1; unset → def;
// anything else → def, with a log line naming the variable.
int64_t EnvMillis(const char* name, int64_t def);
// The port that discovery replies name, from PELNIK_LISTEN: the port of
// host:port, else the whole value with one leading ":" removed.
std::string AdvertisedPort(const std::string& listen);
// dir joined with name, "." dropped like a cleaned path.
std::string JoinPath(const std::string& dir, const std::string& name);
// Creates dir and its parents with mode 0755. Error text: "mkdir <dir>: <reason>".
Err MkdirAll(const std::string& dir);
// Writes `data` to `path` so that it ends with mode 0600 whatever was there
// before: a 0600 temporary file in the same folder, synced, then renamed over
// the target (a symlink at the target is replaced, never followed).
Err WriteSecretFile(const std::string& path, const std::string& data);
// PELNIK_SECRET, else "secret.key" in dataDir when it holds at least 32
// non-blank bytes, else a new random secret written there. Failures are
// fatal (logged, exit 1).
std::string loadOrCreateSecret(const std::string& dataDir);
// Logs the message and ends the process with status 1.
[[noreturn]] void Fatal(const std::string& message);
// Lower-cases the first letter of a system error text, as error texts read.
std::string ErrnoText(int err);

}  // namespace pelnik
