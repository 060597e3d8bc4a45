// The HTTP server's request handling without a socket: arbitrary requests
// (method, path and query, Authorization header, body) handed to the
// handlers over an in-memory catalogue that holds a learned object. Every
// request is answered with a known status and a well-formed body (JSON, or
// the metrics text); an error carries its status and changes nothing; a
// request without the token is refused before anything else.
//
// Input: "METHOD TARGET\nAUTHORIZATION\nBODY", TARGET percent-decoded into
// a path and a query. PNG and JPEG bodies are skipped (the image decoding
// has its own target, and a small one can declare an image that takes
// seconds to decode); PGM bodies can only be as large as their bytes.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/Catalogue.h"
#include "fuzz/fuzz_catalogue.h"
#include "handlers.h"
#include "metrics.h"
#include "tavorin-json.h"
#include "workers.h"

using namespace tavorin_server;

namespace {

const char kToken[] = "fuzz-token";

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

void splitLine(const std::string& text, size_t& pos, std::string& line) {
  const size_t end = text.find('\n', pos);
  line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  pos = end == std::string::npos ? text.size() : end + 1;
}

HttpRequest requestOf(const std::string& input) {
  HttpRequest r;
  size_t pos = 0;
  std::string first;
  splitLine(input, pos, first);
  splitLine(input, pos, r.authorization);
  r.body = input.substr(pos);
  r.declaredLength = static_cast<long long>(r.body.size());
  const size_t space = first.find(' ');
  r.method = first.substr(0, space);
  const std::string target = space == std::string::npos ? std::string() : first.substr(space + 1);
  const size_t question = target.find('?');
  r.path = percentDecoded(target.substr(0, question));
  if (question != std::string::npos) {
    const std::string query = target.substr(question + 1);
    size_t start = 0;
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      const std::string pair = query.substr(start, amp - start);
      const size_t eq = pair.find('=');
      if (!pair.empty())
        r.query.emplace(percentDecoded(pair.substr(0, eq)),
                        eq == std::string::npos ? std::string() : percentDecoded(pair.substr(eq + 1)));
      start = amp + 1;
    }
  }
  return r;
}

// A fresh catalogue and handler for every input: state kept from one input
// to the next would set off the leak check after each.
struct World {
  std::unique_ptr<Catalogue> catalogue;
  WorkerPool workers{1, 2};
  ServerMetrics metrics;
  std::unique_ptr<RequestHandler> handler;

  World() {
    CatalogueSettings one;
    one.extractionThreads = 1;
    catalogue = Catalogue::inMemory(one);
    fuzz::check(catalogue->importText(fuzz::baseCatalogue().path()).ok(), "the base catalogue imports");
    HandlerSettings settings;
    settings.maxBody = 4096;
    settings.token = kToken;
    handler.reset(new RequestHandler(*catalogue, workers, metrics, settings));
  }
  std::string state() {
    CatalogueResult<CatalogueListing> l = catalogue->list();
    fuzz::check(l.ok(), "the catalogue lists");
    return tavorin_tool::listingJson(l.value, "").dump();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World world;
  const HttpRequest request = requestOf(std::string(reinterpret_cast<const char*>(data), size));
  if (!request.body.empty() && (static_cast<unsigned char>(request.body[0]) == 0x89 ||
                                static_cast<unsigned char>(request.body[0]) == 0xFF))
    return 0;

  const std::string before = world.state();
  const HttpReply reply = world.handler->handle(request);
  static const int kStatuses[] = {200, 201, 400, 401, 404, 405, 409, 503};
  bool known = false;
  for (int s : kStatuses) known = known || reply.status == s;
  fuzz::check(known, "the status is one the service gives (never 500 on an in-memory catalogue)");
  if (request.method == "GET" && request.path == "/metrics" && reply.status == 200) {
    fuzz::check(reply.body.find("tavorin_catalogue_objects") != std::string::npos, "the metrics text");
  } else {
    const tavorin_tool::Json body = tavorin_tool::Json::parse(reply.body, nullptr, false);
    fuzz::check(!body.is_discarded() && body.is_object(), "the body is a JSON object");
    if (reply.status >= 400) {
      fuzz::check(body.contains("error") && body.contains("kind") && body.value("status", 0) == reply.status,
                  "an error says what, of which kind and its status");
    }
  }
  if (reply.status >= 400 || request.method == "GET") fuzz::check(world.state() == before, "nothing changed");
  if (reply.status != 401)
    fuzz::check(request.authorization.find(kToken) != std::string::npos &&
                    (request.authorization[0] == 'B' || request.authorization[0] == 'b'),
                "no token, no answer");
  return 0;
}
