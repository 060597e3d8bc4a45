#ifndef TAVORIN_SERVER_AUTH_H
#define TAVORIN_SERVER_AUTH_H

// The server's bearer token: read from a file only its owner may read, and
// compared with what a request presents in a time that does not depend on
// how much of it matches.

#include <string>

namespace tavorin_server {

// Reads the token: the file's content without the white space that ends it.
// Refuses (false, `error` saying why) a file that is missing, not a regular
// file, readable by its group or by others, larger than 4 KB, empty, or whose
// token holds white space or control characters (it could not be sent in a
// header).
bool readTokenFile(const std::string& path, std::string& token, std::string& error);

// Whether an Authorization header value ("Bearer TOKEN", the scheme in any
// case) presents the token. The comparison reads every byte of the presented
// token whatever matches, and never stops early on the expected one.
bool presentsToken(const std::string& authorization, const std::string& token);

}  // namespace tavorin_server

#endif
