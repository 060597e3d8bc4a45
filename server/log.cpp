// The server's log lines (see log.h).

#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tavorin-json.h"

namespace tavorin_server {

namespace {

// One write per line, so that lines of threads never interleave.
void writeLine(const std::string& line) {
  // A write may take only part of the line, so done counts the bytes already out and the loop
  // sends the rest.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Any failure but an interrupted call drops the rest of the line, and the caller is not told.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string logSafe(const std::string& text) {
  const std::string valid = tavorin_tool::utf8Safe(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The unsigned value matters: where char is signed, bytes from 0x80 up would be negative and
    // be escaped too. A line feed comes out as \x0A.
    if (u < 0x20 || u == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

void logRequest(const std::string& method, const std::string& path, int status, double seconds) {
  char tail[64];
  std::snprintf(tail, sizeof tail, " %d %.3f s\n", status, seconds);
  writeLine("tavorin serve: " + logSafe(method.empty() ? "-" : method) + " " + logSafe(path.empty() ? "-" : path) +
            tail);
}

// The message is written as it stands, so client text must pass through logSafe first.
void logNote(const std::string& message) { writeLine("tavorin serve: " + message + "\n"); }

}  // namespace tavorin_server
