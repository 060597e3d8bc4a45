// The serve command's values (see settings.h).

#include "settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tavorin_server {

// Turns the serve command's text values into checked numbers and works out how the cores are
// shared. The two parsers return false with a message in error, and set their results only once
// every check has passed. The loopback test resolves the host by name lookup, so it can block. The
// thread counts depend on each other: the extraction threads are what the cores leave to each
// worker.
bool parseListen(const std::string& text, std::string& host, int& port, std::string& error) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    error = "--listen takes HOST:PORT (for example 127.0.0.1:8080), not '" + text + "'";
    return false;
  }
  std::string h = text.substr(0, colon);
  const std::string p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    // A colon left over means a bare IPv6 address, where the port cannot be told apart: ::1:8080
    // could be all address.
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    error = "--listen: write an IPv6 address in brackets ([::1]:8080)";
    return false;
  }
  if (h.empty()) h = "127.0.0.1";
  char* end = nullptr;
  const long n = std::strtol(p.c_str(), &end, 10);
  // An empty port needs its own test, because strtol then stops at the terminator as if all were
  // read.
  if (p.empty() || *end != '\0' || n < 0 || n > 65535) {
    error = "--listen: '" + p + "' is not a port (0 to 65535; 0 takes any free port)";
    return false;
  }
  host = h;
  port = static_cast<int>(n);
  return true;
}

bool parseByteSize(const std::string& text, size_t& bytes, std::string& error) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  std::string suffix(end ? end : "");
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (suffix.size() == 2 && suffix[1] == 'b') suffix.resize(1);
  // 64 marks an unknown suffix; it is refused before any shift by it, which would be undefined.
  unsigned shift = 0;
  if (suffix == "k") shift = 10;
  else if (suffix == "m") shift = 20;
  else if (suffix == "g") shift = 30;
  else if (!suffix.empty() && suffix != "b") shift = 64;
  // strtoull would take a leading space or minus sign, hence the digit test. The limit is shifted
  // down instead of n up, so nothing overflows: with g it is 1024, and 1025g is refused.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || shift == 64 || n == 0 ||
      n > (1ULL << 40) >> shift) {
    error = "'" + text + "' is not a size from 1 byte to 1 TB (a number, optionally with k, M or G)";
    return false;
  }
  bytes = static_cast<size_t>(n << shift);
  return true;
}

bool isLoopbackHost(const std::string& host) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  // One address outside loopback is enough for false, since a name may resolve to several.
  bool loopback = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) loopback = false;
    } else if (a->ai_family == AF_INET6) {
      const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      const bool mapped127 = IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127;
      if (!IN6_IS_ADDR_LOOPBACK(&in6) && !mapped127) loopback = false;
    } else {
      loopback = false;
    }
  }
  ::freeaddrinfo(found);
  return loopback;
}

size_t workerCount(const ServeSettings& settings) {
  if (settings.workers > 0) return settings.workers;
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

int extractionThreadsPerWorker(const ServeSettings& settings) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // Rounded down, but at least 1: 8 cores and 3 workers give 2, 4 cores and 16 workers give 1.
  return static_cast<int>(std::max<size_t>(1, cores / workerCount(settings)));
}

}  // namespace tavorin_server
