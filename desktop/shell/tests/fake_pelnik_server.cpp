// A stand-in for pelnik-server in the local-server tests. FAKE_MODE picks its
// behaviour: "listen" (at once), "delay:MS" (listen after MS ms), "exit:N"
// (end with status N), "never" (run without ever listening). FAKE_LINES
// makes it write that many numbered lines to standard error first, and
// FAKE_INFO names a file that receives its pid and environment. Like the
// real server it answers the local-server proof under PELNIK_LOCAL_PROOF_KEY
// (FAKE_PROOF=wrong makes it answer a wrong one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

std::string hex(const unsigned char* p, unsigned n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += k[p[i] >> 4], s += k[p[i] & 15];
  return s;
}

// Reads one request head and answers the proof request; anything else is just closed.
void serve(int c) {
  std::string req;
  char buf[2048];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  const std::string prefix = "GET /api/v1/local/proof?challenge=";
  const char* key = std::getenv("PELNIK_LOCAL_PROOF_KEY");
  if (req.rfind(prefix, 0) != 0 || !key) return;
  std::string challenge = req.substr(prefix.size(), req.find(' ', prefix.size()) - prefix.size());
  std::string msg = "larko-local-server-proof:" + challenge;
  unsigned char mac[64];
  unsigned len = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(std::strlen(key)), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  std::string proof = hex(mac, len);
  const char* mode = std::getenv("FAKE_PROOF");
  if (mode && std::string(mode) == "wrong") proof[0] = proof[0] == '0' ? '1' : '0';
  std::string body = "{\"proof\":\"" + proof + "\"}";
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  (void)!write(c, resp.data(), resp.size());
  // Tells the test a proof went out.
  if (const char* info = std::getenv("FAKE_INFO"))
    if (FILE* f = std::fopen(info, "a")) {
      std::fputs("answered\n", f);
      std::fclose(f);
    }
}

}  // namespace

int main() {
  const char* mode_env = std::getenv("FAKE_MODE");
  std::string mode = mode_env ? mode_env : "listen";
  if (const char* info = std::getenv("FAKE_INFO")) {
    if (FILE* f = std::fopen(info, "w")) {
      std::fprintf(f, "pid=%d\n", static_cast<int>(getpid()));
      for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PELNIK_", 7) == 0) std::fprintf(f, "%s\n", *e);
      std::fclose(f);
    }
  }
  if (const char* n = std::getenv("FAKE_LINES"))
    for (int i = 1; i <= std::atoi(n); ++i) std::fprintf(stderr, "line %d\n", i);
  std::fflush(stderr);
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode == "never")
    for (;;) pause();
  if (mode.rfind("delay:", 0) == 0) usleep(static_cast<useconds_t>(std::atoi(mode.c_str() + 6)) * 1000);
  const char* listen_env = std::getenv("PELNIK_LISTEN");
  int port = listen_env && listen_env[0] == ':' ? std::atoi(listen_env + 1) : 8080;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
    std::fprintf(stderr, "listen failed\n");
    return 1;
  }
  for (;;) {
    int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    serve(c);
    close(c);
  }
}
