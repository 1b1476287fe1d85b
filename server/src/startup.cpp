/*
 * Turns environment variables into settings with fallbacks and obtains the secret the server signs
 * with. Variables are read through Env, so an empty one acts as unset. loadOrCreateSecret tries
 * the environment, then the key file, and only then generates a key and stores it through
 * WriteSecretFile; a failure in that last step goes to Fatal.
 */
#include "startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "auth/auth.h"
#include "util/log.h"

namespace pelnik {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool getbool(const char* name, bool def) {
  std::string v = Env(name);
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

int64_t EnvMillis(const char* name, int64_t def) {
  const std::string v = Env(name);
  if (v.empty()) return def;
  int64_t ms = 0;
  bool ok = v.size() <= 12;
  for (char c : v) {
    if (c < '0' || c > '9') ok = false;
    else ms = ms * 10 + (c - '0');
  }
  // Catches "0", which passes the digit check; a sign, blank or unit, as in "5s", has already
  // cleared ok.
  if (!ok || ms < 1) {
    LogLine(std::string(name) + " 无效，已使用默认值 " + std::to_string(def) + ": " + Quote(v));
    return def;
  }
  return ms;
}

std::string AdvertisedPort(const std::string& listen) {
  // host:port with an optional [v6] host; a lone port falls through.
  std::string port;
  bool ok = false;
  if (!listen.empty() && listen[0] == '[') {
    size_t close = listen.find(']');
    // For "[::1]:8080" close is 4 and the port starts at 6; another colon after that rejects the
    // form.
    if (close != std::string::npos && close + 1 < listen.size() && listen[close + 1] == ':' &&
        listen.find(':', close + 2) == std::string::npos) {
      port = listen.substr(close + 2);
      ok = true;
    }
  } else {
    size_t colon = listen.find(':');
    // Exactly one colon and no brackets, so a bare IPv6 address is not split at one of its colons.
    if (colon != std::string::npos && listen.find(':', colon + 1) == std::string::npos &&
        listen.find('[') == std::string::npos && listen.find(']') == std::string::npos) {
      port = listen.substr(colon + 1);
      ok = true;
    }
  }
  if (ok && !port.empty()) return port;
  return !listen.empty() && listen[0] == ':' ? listen.substr(1) : listen;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty() || d == ".") return name;
  if (d == "/") return "/" + name;
  if (d.size() > 2 && d.compare(0, 2, "./") == 0) d = d.substr(2);
  return d + "/" + name;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Err MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Err();
    return Err("mkdir " + dir + ": not a directory");
  }
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    pos = slash + 1;
    if (cur.empty()) continue;
    // EEXIST is normal for parents and for a directory another process just made, but a plain file
    // gives it too, hence the final stat.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      int e = errno;
      return Err("mkdir " + cur + ": " + ErrnoText(e));
    }
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err("mkdir " + dir + ": not a directory");
  return Err();
}

Err WriteSecretFile(const std::string& path, const std::string& data) {
  std::string dir = ".";
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  // rename cannot cross filesystems, so the temporary file must sit beside the target.
  std::string tmpl = JoinPath(dir, ".tmp-secret-XXXXXX");
  std::string buf = tmpl;
  // mkstemp writes the chosen name into buf, which unlink and rename use later.
  int fd = ::mkstemp(buf.data());
  if (fd < 0) {
    int e = errno;
    return Err("open " + path + ": " + ErrnoText(e));
  }
  auto fail = [&](const char* op) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(buf.c_str());
    return Err(std::string(op) + " " + path + ": " + ErrnoText(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A write may be short: 40 of 64 bytes leaves 24 for the next round.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Synced before the rename, so the target's name is not given to contents still unwritten.
  if (::fsync(fd) != 0) return fail("sync");
  // Not through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(buf.c_str());
    return Err("close " + path + ": " + ErrnoText(e));
  }
  if (::rename(buf.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(buf.c_str());
    return Err("rename " + path + ": " + ErrnoText(e));
  }
  return Err();
}

void Fatal(const std::string& message) {
  LogLine(message);
  std::_Exit(1);
}

namespace {
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string loadOrCreateSecret(const std::string& dataDir) {
  std::string env = Env("PELNIK_SECRET");
  if (!env.empty()) return env;
  std::string path = JoinPath(dataDir, "secret.key");
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string s = ss.str();
      // Without the trimming, a newline at the end of the file would become part of the secret.
      size_t b = 0, e = s.size();
      while (b < e && IsSpace(static_cast<unsigned char>(s[b]))) b++;
      while (e > b && IsSpace(static_cast<unsigned char>(s[e - 1]))) e--;
      if (e - b >= 32) return s.substr(b, e - b);
    }
  }
  std::string raw;
  if (!auth::RandomBytes(32, &raw)) Fatal("生成随机密钥失败: random source unavailable");
  std::string hex = auth::HexLower(raw);
  // A secret that could not be stored is never used: the next start would make another, and tokens
  // signed with this one would stop verifying.
  if (Err err = WriteSecretFile(path, hex)) Fatal("写入 " + path + " 失败: " + err.message());
  LogLine("已自动生成 JWT 密钥并保存到 " + path);
  return hex;
}

}  // namespace pelnik
