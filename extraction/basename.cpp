// The base name of a path, in a buffer that every call overwrites.
#include "extraction/basename.h"

#include <cstring>

const char* pathBasename(const char* path) {
  static char buffer[4096];
  if (!path || !*path) {
    std::strcpy(buffer, ".");
    return buffer;
  }
  if (std::strcmp(path, "/") == 0) {
    std::strcpy(buffer, "/");
    return buffer;
  }
  size_t n = 0;
  while (n < sizeof buffer - 1 && path[n]) {
    buffer[n] = path[n];
    ++n;
  }
  buffer[n] = '\0';
  while (n > 0 && buffer[n - 1] == '/') buffer[--n] = '\0';
  const char* slash = std::strrchr(buffer, '/');
  return slash ? slash + 1 : buffer;
}
