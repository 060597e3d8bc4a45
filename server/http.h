#ifndef TAVORIN_SERVER_HTTP_H
#define TAVORIN_SERVER_HTTP_H

// The server's own view of a request and its reply: what the handlers need
// and nothing of the socket, so that they run the same under the HTTP
// library, in tests and in the fuzz target. The HTTP library parses the
// wire format; these records only carry its results.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tavorin-json.h"

namespace tavorin_server {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded, without the query ("/objects/cat")
  // Query parameters, decoded; a parameter given twice appears twice.
  std::multimap<std::string, std::string> query;
  std::string authorization;  // the Authorization header, empty when absent
  // The Content-Length the client declared; -1 when it declared none.
  long long declaredLength = -1;
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The connection is closed after this reply (a body left unread).
  bool closeConnection = false;
};

// A JSON error reply: {"error": message, "kind": kind, "status": status}.
// kind is a short lower-case word ("not found", "too large").
HttpReply errorReply(int status, const std::string& kind, const std::string& message);

// A document reply, pretty-printed as the command prints it, a line end after it.
HttpReply jsonReply(int status, const tavorin_tool::Json& document);

}  // namespace tavorin_server

#endif
