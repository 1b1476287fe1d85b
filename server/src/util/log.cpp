/*
 * Builds log lines and quoted text. LogLine stamps a message with the UTC time and sends it to
 * standard error as one line, while Quote makes any byte string printable on a single line. The
 * two share no state and do not call each other.
 */
#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace pelnik {

void LogLine(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix + message;
  // A message that already ends in a newline gets no second one, which would show as an empty
  // line.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line so lines from several threads never interleave; a
  // closed or full stderr is not our problem.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line; p and left then move on to the rest.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  size_t i = 0;
  auto hex = [&](unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) hex(c);
          else out.push_back(static_cast<char>(c));
      }
      i++;
      continue;
    }
    // Pass through a well-formed UTF-8 sequence; escape stray bytes.
    int len = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c <= 0xDF) ? 2 : 0;
    // A sequence cut off by the end of the string fails here, which also keeps s[i + k] in range:
    // a final E5 AF comes out as \xe5\xaf.
    bool good = len > 0 && i + len <= s.size();
    for (int k = 1; good && k < len; k++)
      good = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (good) {
      out.append(s, i, len);
      i += len;
    } else {
      hex(c);
      // Skips one byte only, so a valid character right after a stray byte is still recognised.
      i++;
    }
  }
  return out + "\"";
}

}  // namespace pelnik
