#ifndef TAVORIN_SERVER_LISTENER_H
#define TAVORIN_SERVER_LISTENER_H

// `tavorin serve`: opens the catalogue once (its knowledge base and index
// loaded before the first request), listens for HTTP/1.1 on the address
// given, answers requests (handlers.h) until SIGTERM or SIGINT, and then
// stops accepting, lets the running requests finish, closes the catalogue
// and returns.
//
// Connections and work are apart: each connection is served by a
// connection thread (workers + queue + 16 of them, so that every request a
// worker could take has one), which reads the request within the read
// timeout; only then is its work handed to one of the workers (workers.h).
// A slow, stalled or vanished client so costs one connection thread for at
// most the read timeout, never a worker. Connections beyond every connection
// thread's, and as many waiting for one, are answered 503 by threads of
// their own.

#include <string>

#include "settings.h"

namespace tavorin_server {

// Runs the server; returns 0 after a clean stop (SIGTERM and SIGINT are left
// blocked in the calling thread). Returns 2 with `error` saying why when it
// cannot start (an unusable token file, a refused address, a database that
// cannot be opened, a port that cannot be bound); nothing was changed then. When requests still run after the shutdown
// timeout, the process ends with status 1 (the database stays consistent:
// what they had not committed is not written).
int runServer(const ServeSettings& settings, std::string& error);

}  // namespace tavorin_server

#endif
