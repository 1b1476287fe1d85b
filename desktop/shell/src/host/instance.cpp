#include "host/instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/host.hpp"

namespace larko {

namespace {

constexpr char kRaise[] = "raise\n";

// The socket's address: in the data folder when its path fits, else in the
// user's runtime folder under a name made from the data folder.
std::string socket_path(const std::string& data_dir) {
  std::string p = data_dir + "/instance.sock";
  if (p.size() < sizeof(sockaddr_un{}.sun_path)) return p;
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, data_dir.c_str(), -1);
  std::string out = std::string(g_get_user_runtime_dir()) + "/larko-note-" + std::string(sum).substr(0, 32) + ".sock";
  g_free(sum);
  return out;
}

bool fill_addr(sockaddr_un& a, const std::string& path) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

bool g_raise_pending = false;

void raise_window() {
  Host& h = host();
  if (!h.window) {
    g_raise_pending = true;  // presented as it is created
    return;
  }
  gtk_window_deiconify(h.window);
  gtk_window_present_with_time(h.window, static_cast<guint32>(g_get_monotonic_time() / 1000));
}

gboolean on_client(gint fd, GIOCondition, gpointer) {
  char buf[16];
  ssize_t n;
  do n = read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n > 0 && static_cast<size_t>(n) >= sizeof kRaise - 1 && std::memcmp(buf, kRaise, sizeof kRaise - 1) == 0) {
    // A program on its way out (its window gone, its last saves under way)
    // does not take the start over: the new start waits for the lock.
    if (host().closing) {
      (void)!write(fd, "no\n", 3);
    } else {
      raise_window();
      (void)!write(fd, "ok\n", 3);
    }
  }
  close(fd);
  return G_SOURCE_REMOVE;
}

gboolean on_accept(gint fd, GIOCondition, gpointer) {
  int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c >= 0) g_unix_fd_add(c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_client, nullptr);
  return G_SOURCE_CONTINUE;
}

// Asks the running program to come to the front; true when it did.
bool ask_to_raise(const std::string& path) {
  sockaddr_un a;
  if (!fill_addr(a, path)) return false;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(s, kRaise, sizeof kRaise - 1) == static_cast<ssize_t>(sizeof kRaise - 1)) {
    char buf[4];
    ssize_t n = read(s, buf, sizeof buf);
    ok = n >= 2 && std::memcmp(buf, "ok", 2) == 0;
  }
  close(s);
  return ok;
}

}  // namespace

void present_if_asked() {
  if (g_raise_pending && host().window) {
    g_raise_pending = false;
    raise_window();
  }
}

InstanceRole claim_instance(const std::string& data_dir, std::string& error) {
  const std::string lock_path = data_dir + "/instance.lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    error = lock_path + ": " + std::strerror(errno);
    return InstanceRole::Failed;
  }
  const std::string path = socket_path(data_dir);
  // The running program may still be starting (its socket listens a moment
  // after it took the lock) or be ending (it lets go of the lock once its
  // last saves are written): asked again until one of the two settles.
  const gint64 until = g_get_monotonic_time() + 40 * G_USEC_PER_SEC;
  while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = lock_path + ": " + std::strerror(errno);
      close(lock);
      return InstanceRole::Failed;
    }
    if (ask_to_raise(path)) {
      close(lock);
      return InstanceRole::HandedOver;
    }
    if (g_get_monotonic_time() > until) {
      close(lock);
      error = "another copy of the program runs on this profile but does not answer";
      return InstanceRole::Failed;
    }
    g_usleep(100 * 1000);
  }
  // Held (the descriptor stays open) until the process ends, however it ends.
  sockaddr_un a;
  if (!fill_addr(a, path)) return InstanceRole::Primary;
  unlink(path.c_str());  // left by a copy that ended without removing it
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return InstanceRole::Primary;
  mode_t old = umask(077);
  bool bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  umask(old);
  if (!bound || listen(s, 8) != 0) {
    close(s);
    g_printerr("larko-note-desktop: a second start will not find this window: %s\n", std::strerror(errno));
    return InstanceRole::Primary;
  }
  g_unix_fd_add(s, G_IO_IN, on_accept, nullptr);
  return InstanceRole::Primary;
}

}  // namespace larko
