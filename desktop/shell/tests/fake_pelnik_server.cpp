// A stand-in for pelnik-server in the local-server tests. FAKE_MODE picks its
// behaviour: "listen" (at once), "delay:MS" (listen after MS ms), "exit:N"
// (end with status N), "never" (run without ever listening). FAKE_LINES
// makes it write that many numbered lines to standard error first, and
// FAKE_INFO names a file that receives its pid and environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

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
    if (c >= 0) close(c);
  }
}
