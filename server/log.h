#ifndef TAVORIN_SERVER_LOG_H
#define TAVORIN_SERVER_LOG_H

// The server's lines on standard error: one per request (method, path,
// status, time) and its own notes. Never a body, a query or a header: no
// image contents and no token reach the log. What clients sent is written
// with control characters and invalid UTF-8 as \xHH, so that a request
// cannot forge log lines.

#include <string>

namespace tavorin_server {

// The text as it may stand in a log line.
std::string logSafe(const std::string& text);

// "tavorin serve: METHOD PATH STATUS 0.153 s", written at once.
void logRequest(const std::string& method, const std::string& path, int status, double seconds);
// "tavorin serve: MESSAGE", written at once.
void logNote(const std::string& message);

}  // namespace tavorin_server

#endif
