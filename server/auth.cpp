// The bearer token (see auth.h).

#include "auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavorin_server {

namespace {

const size_t kMaxTokenFile = 4096;

// Equal strings, in a time that depends on the presented length only.
bool sameBytes(const std::string& expected, const std::string& presented) {
  // A length mismatch goes into diff instead of returning, so the loop still runs over all that
  // was presented.
  unsigned char diff = expected.size() == presented.size() ? 0 : 1;
  // An empty expected token matches nothing, not even an empty presented one; leaving here also
  // keeps the modulo below from dividing by zero.
  if (expected.empty()) return false;
  // The index wraps when more was presented: "abcab" against an expected "abc" compares its last
  // two bytes with 'a' and 'b' again, every XOR gives 0, and only the length bit set above makes
  // the result false.
  for (size_t i = 0; i < presented.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i % expected.size()] ^ presented[i]);
  return diff == 0;
}

}  // namespace

bool readTokenFile(const std::string& path, std::string& token, std::string& error) {
  token.clear();
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO, so that the file type
  // check below gets to refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the token file '" + path + "': " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "the token file '" + path + "' is not a regular file";
    return false;
  }
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    ::close(fd);
    error = "the token file '" + path + "' is readable by others than its owner; make it so that only the owner can read it (chmod 600)";
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxTokenFile) {
    ::close(fd);
    error = "the token file '" + path + "' is larger than 4 KB";
    return false;
  }
  std::string bytes;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      error = "cannot read the token file '" + path + "': " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    // The file may grow after fstat, so the loop has its own bound: bytes never holds more than
    // 4096 + 512.
    if (bytes.size() > kMaxTokenFile) break;
  }
  ::close(fd);
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == ' ' ||
                            bytes.back() == '\t'))
    bytes.pop_back();
  if (bytes.empty()) {
    error = "the token file '" + path + "' holds no token";
    return false;
  }
  if (bytes.size() > kMaxTokenFile) {
    error = "the token file '" + path + "' is larger than 4 KB";
    return false;
  }
  // Unsigned, because a signed char from 0x80 up would be negative and count as a control
  // character; UTF-8 bytes pass.
  for (unsigned char c : bytes)
    if (c <= 0x20 || c == 0x7f) {
      error = "the token in '" + path + "' holds white space or control characters";
      return false;
    }
  token.swap(bytes);
  return true;
}

bool presentsToken(const std::string& authorization, const std::string& token) {
  static const char kScheme[] = "bearer ";
  // sizeof counts the closing NUL: 8 - 1 = 7 characters, the space included.
  const size_t schemeLength = sizeof kScheme - 1;
  if (authorization.size() <= schemeLength) return false;
  for (size_t i = 0; i < schemeLength; ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  size_t start = schemeLength;
  while (start < authorization.size() && authorization[start] == ' ') ++start;
  size_t end = authorization.size();
  while (end > start && (authorization[end - 1] == ' ' || authorization[end - 1] == '\t')) --end;
  return sameBytes(token, authorization.substr(start, end - start));
}

}  // namespace tavorin_server
