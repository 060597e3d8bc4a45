// The service's requests (see handlers.h): routing, checks, endpoints and
// the error mapping.

#include "handlers.h"

#include <cmath>
#include <new>
#include <set>
#include <vector>

#include "auth.h"
#include "catalogue/Catalogue.h"
#include "metrics.h"
#include "workers.h"
#include "tavorin-images.h"
#include "tavorin-json.h"

namespace tavorin_server {

using tavorin_tool::Json;

namespace {

// Bodies that carry JSON (a name, a value) are small.
const size_t kMaxJsonBody = 16 * 1024;

// Ends a request with this reply (thrown by the checks, caught in handle).
struct Refusal {
  HttpReply reply;
};

// Marked noreturn so that functions with a result, such as getObject and Query::flag, may end in a
// refusal without a return after it.
[[noreturn]] void refuse(int status, const std::string& kind, const std::string& message) {
  throw Refusal{errorReply(status, kind, message)};
}

// Kinds that the client can do nothing about leave the switch and become 500. There is no default
// label, so a compiler that warns about unhandled enumerators can point here when a kind is added.
int statusFor(CatalogueErrorKind kind) {
  switch (kind) {
    case CatalogueErrorKind::usage: return 400;
    case CatalogueErrorKind::extraction: return 400;
    case CatalogueErrorKind::notFound: return 404;
    case CatalogueErrorKind::conflict: return 409;
    case CatalogueErrorKind::busy: return 503;
    case CatalogueErrorKind::none:
    case CatalogueErrorKind::damaged:
    case CatalogueErrorKind::io: break;
  }
  return 500;
}

// The catalogue's messages name the command's options; a few read better
// with the query parameter a client sends instead.
std::string serverWording(std::string message) {
  // Must equal the catalogue's text to the letter; a message without it passes through unchanged,
  // option name and all.
  static const std::string kCommand = "(use --allow-duplicate to learn it anyway)";
  const size_t at = message.find(kCommand);
  if (at != std::string::npos) message.replace(at, kCommand.size(), "(allowDuplicate=true learns it anyway)");
  return message;
}

HttpReply catalogueErrorReply(const CatalogueError& e) {
  HttpReply reply = errorReply(statusFor(e.kind), catalogueErrorKindName(e.kind), serverWording(e.message));
  if (e.kind == CatalogueErrorKind::busy) reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

// The result's value (taken from it), or the refusal its error maps to.
template <typename T>
T valueOf(CatalogueResult<T>&& r) {
  // Throwing here lets endpoints nest valueOf inside the call that renders the answer: on an error
  // the rendering never starts and handle sends the mapped reply.
  if (!r.ok()) throw Refusal{catalogueErrorReply(r.error)};
  return std::move(r.value);
}

// Splits at each slash after the leading one and keeps empty parts: "/objects/cat" gives "objects"
// and "cat", "/objects/" gives "objects" and "". The path must not be empty, since substr from 1
// would throw; matches checks that first.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The path's placeholders by name, when it has the pattern's shape.
bool matches(const std::string& pattern, const std::string& path, std::vector<std::string>* values) {
  if (path.empty() || path[0] != '/') return false;
  const std::vector<std::string> want = segments(pattern), got = segments(path);
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i][0] == '{') {
      // A placeholder never stands for nothing, so "/objects/" matches neither "/objects" (one
      // segment against two) nor "/objects/{object}".
      if (got[i].empty()) return false;
      // Values are added as the comparison goes, so a path that fails at a later segment leaves
      // earlier ones behind. Callers that pass a vector should know already that the path matches,
      // as dispatch does.
      if (values) values->push_back(got[i]);
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  return true;
}

// The query's parameters, each allowed once and only those the endpoint takes.
class Query {
public:
  // The checks are all in the constructor, which is why endpoints without parameters still build a
  // Query with an empty list: it refuses any parameter at all. The request is kept by reference
  // and must outlive the Query.
  Query(const HttpRequest& request, std::initializer_list<const char*> allowed) : request_(request) {
    std::set<std::string> names(allowed.begin(), allowed.end());
    for (const auto& p : request.query) {
      if (!names.count(p.first))
        refuse(400, "usage", "unknown query parameter '" + tavorin_tool::utf8Safe(p.first) + "'");
      if (request.query.count(p.first) > 1)
        refuse(400, "usage", "query parameter '" + p.first + "' given twice");
    }
  }
  bool has(const std::string& name) const { return request_.query.count(name) != 0; }
  std::string value(const std::string& name, const std::string& otherwise = std::string()) const {
    auto it = request_.query.find(name);
    return it == request_.query.end() ? otherwise : it->second;
  }
  // Absent means false, but a parameter that is present must be spelt out: "allowDuplicate=1" or
  // an empty value is refused with 400 rather than read as either.
  bool flag(const std::string& name) const {
    if (!has(name)) return false;
    const std::string v = value(name);
    if (v == "true") return true;
    if (v == "false") return false;
    refuse(400, "usage", "query parameter '" + name + "' is true or false");
  }

private:
  const HttpRequest& request_;
};

// The request body as an image, decoded as the command decodes files.
struct BodyImage {
  // Owns the decoded pixels that image.buffer points into. The BodyImage must therefore stay
  // alive, and grey.pixels unchanged, until the catalogue's call has returned.
  tavorin_tool::GreyImage grey;
  CatalogueImage image;

  BodyImage(const HttpRequest& request, const std::string& label, long long maxPixels) {
    if (request.body.empty()) refuse(400, "usage", "no image in the request body (PGM, PNG or JPEG)");
    std::string error;
    if (!tavorin_tool::decodeGreyImage(request.body, grey, error, maxPixels))
      refuse(400, "bad image", "cannot read the image in the request body: " + error);
    image.label = label;
    image.buffer.width = grey.width;
    image.buffer.height = grey.height;
    image.buffer.pixels = grey.pixels.data();
  }
};

Json jsonBody(const HttpRequest& request) {
  // Tested before parsing, so an oversized body costs no parse: 16384 bytes pass, 16385 are
  // refused, whatever larger limit maxBody sets for images.
  if (request.body.size() > kMaxJsonBody) refuse(400, "too large", "a JSON body holds at most 16 KB");
  // The last argument turns parse exceptions off; bad input comes back as a discarded value,
  // answered with 400 below. An exception would end as a 500 in handle.
  Json j = Json::parse(request.body, nullptr, false);
  if (j.is_discarded()) refuse(400, "usage", "the request body is not JSON");
  return j;
}

std::string nameFromBody(const HttpRequest& request) {
  const Json j = jsonBody(request);
  // The order matters: contains comes before the indexing because operator[] on a const Json must
  // not be given a missing key. An empty string passes here and is left to the catalogue.
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string())
    refuse(400, "usage", "the body is a JSON object with the new name: {\"name\": \"...\"}");
  return j["name"].get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------- shared replies

HttpReply errorReply(int status, const std::string& kind, const std::string& message) {
  HttpReply reply;
  reply.status = status;
  // Messages can carry bytes from the client, and dump throws on invalid UTF-8. They go through
  // utf8Safe because handle also calls this from its catch blocks, where a second exception would
  // escape.
  reply.body = Json{{"error", tavorin_tool::utf8Safe(message)}, {"kind", kind}, {"status", status}}.dump(2) + "\n";
  return reply;
}

HttpReply jsonReply(int status, const Json& document) {
  HttpReply reply;
  reply.status = status;
  reply.body = document.dump(2) + "\n";
  return reply;
}

// ---------------------------------------------------------------- routing

struct RequestHandler::Call {
  // A reference: the request must outlive the Call. The image endpoints in turn capture the Call
  // by reference in the work they hand to onWorker.
  const HttpRequest& request;
  std::vector<std::string> values;  // the path's placeholders, in order
};

struct RequestHandler::Route {
  const char* method;
  const char* pattern;
  HttpReply (RequestHandler::*run)(Call&);
};

// One path may have several rows, one for each method it takes. No two rows with the same method
// fit the same path, so their order only decides the order of the methods in the Allow header.
// endpointOf reads the same table, so a new row shows up in logs and metrics too.
const RequestHandler::Route RequestHandler::kRoutes[] = {
    {"GET", "/health", &RequestHandler::health},
    {"GET", "/metrics", &RequestHandler::metrics},
    {"POST", "/find", &RequestHandler::find},
    {"GET", "/objects", &RequestHandler::listObjects},
    {"POST", "/objects", &RequestHandler::learn},
    {"GET", "/objects/{object}", &RequestHandler::getObject},
    {"PATCH", "/objects/{object}", &RequestHandler::renameObject},
    {"DELETE", "/objects/{object}", &RequestHandler::forgetObject},
    {"POST", "/objects/{object}/views", &RequestHandler::addView},
    {"POST", "/objects/{object}/models", &RequestHandler::addModel},
    {"PATCH", "/objects/{object}/models/{model}", &RequestHandler::renameModel},
    {"DELETE", "/objects/{object}/models/{model}", &RequestHandler::forgetModel},
    {"GET", "/parameters", &RequestHandler::getParameters},
    {"PUT", "/parameters/{name}", &RequestHandler::setParameter},
};

// The settings are copied, but the catalogue, the workers and the metrics are held by reference
// and must outlive the handler.
RequestHandler::RequestHandler(Catalogue& catalogue, WorkerPool& workers, ServerMetrics& metrics,
                               const HandlerSettings& settings)
    : catalogue_(catalogue), workers_(workers), metrics_(metrics), settings_(settings),
      started_(std::chrono::steady_clock::now()) {}

// Gives the pattern, not the path, so the number of different results stays fixed however many
// objects are asked for: "GET /objects/cat" and "GET /objects/dog" both become "GET
// /objects/{object}". A known path with a method it does not take is "other".
std::string RequestHandler::endpointOf(const std::string& method, const std::string& path) {
  for (const Route& r : kRoutes)
    if (method == r.method && matches(r.pattern, path, nullptr)) return std::string(r.method) + " " + r.pattern;
  return "other";
}

bool RequestHandler::admit(const HttpRequest& request, HttpReply& refusal) const {
  // An empty token in the settings turns the check off. It comes before the size check, so a
  // request without the token gets 401 even when its body is too large as well.
  if (!settings_.token.empty() && !presentsToken(request.authorization, settings_.token)) {
    refusal = errorReply(401, "unauthorized", "this server asks for its bearer token (Authorization: Bearer TOKEN)");
    refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
    refusal.closeConnection = true;  // a body it may have announced is not read
    return false;
  }
  // The sign is tested before the cast: an undeclared length of -1 would otherwise turn into a
  // huge unsigned number and be refused. A length equal to the limit passes.
  if (request.declaredLength > 0 && static_cast<unsigned long long>(request.declaredLength) > settings_.maxBody) {
    refusal = errorReply(400, "too large",
                         "the request body of " + std::to_string(request.declaredLength) +
                             " bytes is larger than the limit of " + std::to_string(settings_.maxBody) + " bytes");
    refusal.closeConnection = true;
    return false;
  }
  return true;
}

HttpReply RequestHandler::handle(const HttpRequest& request) {
  try {
    HttpReply refusal;
    if (!admit(request, refusal)) return refusal;
    // admit sees only the declared length, and a request that declared none passes it, so the
    // bytes that did arrive are measured here.
    if (request.body.size() > settings_.maxBody)
      refuse(400, "too large", "the request body is larger than the limit of " + std::to_string(settings_.maxBody) +
                                   " bytes");
    return dispatch(request);
  } catch (const Refusal& r) {
    // Refusal does not derive from std::exception and needs its own handler. bad_alloc does derive
    // from it, so its handler must stand before the general one to be reached.
    return r.reply;
  } catch (const std::bad_alloc&) {
    return errorReply(500, "i/o", "out of memory");
  } catch (const std::exception& e) {
    return errorReply(500, "i/o", e.what());
  }
}

HttpReply RequestHandler::dispatch(const HttpRequest& request) {
  std::string allowed;
  for (const Route& r : kRoutes) {
    if (!matches(r.pattern, request.path, nullptr)) continue;
    if (request.method == r.method) {
      Call call{request, {}};
      // The second match, now known to succeed, fills in the placeholders:
      // "/objects/cat/models/m1" gives "cat" and "m1" as values[0] and values[1].
      matches(r.pattern, request.path, &call.values);
      return (this->*r.run)(call);
    }
    // Collects the methods of every row whose pattern fits while the method does not: PUT on
    // "/objects/cat" ends with "GET, PATCH, DELETE" and a 405. If the list is still empty after
    // the loop, no pattern fitted and the answer is 404.
    allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
  }
  if (allowed.empty())
    return errorReply(404, "not found", "no endpoint " + tavorin_tool::utf8Safe(request.path));
  HttpReply reply = errorReply(405, "usage", request.method + " is not taken by " +
                                                 tavorin_tool::utf8Safe(request.path) + " (it takes " + allowed + ")");
  reply.headers.emplace_back("Allow", allowed);
  return reply;
}

// ---------------------------------------------------------------- status

HttpReply RequestHandler::health(Call& call) {
  Query query(call.request, {});
  // A catalogue that cannot be listed makes the health check fail with the mapped error, so a 200
  // also says that the catalogue could be read.
  const CatalogueListing l = valueOf(catalogue_.list());
  size_t keypoints = 0;
  for (const ObjectSummary& o : l.objects) keypoints += o.keypoints;
  const bool ready = !stopping_;
  const double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  return jsonReply(ready ? 200 : 503,
                   Json{{"ready", ready}, {"objects", l.objects.size()}, {"keypoints", keypoints}, {"uptime", uptime}});
}

HttpReply RequestHandler::metrics(Call& call) {
  Query query(call.request, {});
  MetricsGauges gauges;
  // Unlike health, a failed listing does not refuse the request: the object and keypoint gauges
  // keep their initial values and the rest is still reported.
  CatalogueResult<CatalogueListing> l = catalogue_.list();
  if (l.ok()) {
    gauges.objects = l.value.objects.size();
    for (const ObjectSummary& o : l.value.objects) gauges.keypoints += o.keypoints;
  }
  gauges.workers = workers_.workers();
  gauges.busy = workers_.busy();
  gauges.waiting = workers_.waiting();
  gauges.uptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  HttpReply reply;
  reply.contentType = "text/plain; version=0.0.4";
  reply.body = metrics_.render(gauges);
  return reply;
}

// ---------------------------------------------------------------- recognition and training

// The image endpoints' work (decoding the body, the catalogue's call and the
// answer's JSON) runs on a worker; a full queue or a stop refuses it unrun.
HttpReply RequestHandler::onWorker(const std::function<HttpReply()>& work) {
  HttpReply reply;
  // The work writes to a local of this frame, so this relies on run returning only after the work
  // has ended. Refusals thrown inside the work, for a bad image or by valueOf, have to come out of
  // run to reach handle.
  const WorkerPool::Admission admission = workers_.run([&]() { reply = work(); });
  if (admission == WorkerPool::done) return reply;
  if (admission == WorkerPool::closing) refuse(503, "stopping", "the server is shutting down");
  reply = errorReply(503, "busy",
                     "all " + std::to_string(workers_.workers()) + " workers are busy and " +
                         std::to_string(workers_.queue()) + " requests wait; try again shortly");
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

HttpReply RequestHandler::find(Call& call) {
  Query query(call.request, {"object", "image"});
  FindOptions options;
  options.object = query.value("object");
  // An absent object leaves the option empty; an empty one that was given is refused, so that a
  // client's blank variable is not taken for a search without an object.
  if (query.has("object") && options.object.empty()) refuse(400, "usage", "object= names no object");
  // The default holds only when the parameter is absent; "image=" gives an empty label. The query
  // is checked out here so that a bad one is refused without taking a worker.
  const std::string label = query.value("image", "image");
  return onWorker([&]() {
    const BodyImage body(call.request, label, settings_.maxPixels);
    const std::vector<CatalogueImage> images(1, body.image);
    const std::vector<ImageMatches> found = valueOf(catalogue_.find(ImageSupply::of(images), options));
    if (found.size() != 1) refuse(500, "i/o", "recognition gave no answer for the image");
    // An image can fail on its own although the call as a whole succeeded, so its error is mapped
    // separately from the one valueOf checks.
    if (found[0].error.failed()) throw Refusal{catalogueErrorReply(found[0].error)};
    return jsonReply(200, tavorin_tool::imageMatchesJson(found[0]));
  });
}

HttpReply RequestHandler::learn(Call& call) {
  Query query(call.request, {"name", "allowDuplicate", "image"});
  ChangeOptions options;
  options.allowDuplicate = query.flag("allowDuplicate");
  // One image is learnt per request, so at most one name is passed, the one for that image.
  if (query.has("name")) options.names.push_back(query.value("name"));
  const std::string label = query.value("image", "image");
  return onWorker([&]() {
    const BodyImage body(call.request, label, settings_.maxPixels);
    const std::vector<CatalogueImage> images(1, body.image);
    const std::vector<LearnedObject> learned = valueOf(catalogue_.learn(ImageSupply::of(images), options));
    HttpReply reply = jsonReply(201, tavorin_tool::learnedJson(learned));
    // The ID is given as a "#N" reference, with the sign escaped because a bare one would start a
    // URL's fragment: object 12 becomes "/objects/%2312", which decodes to "#12".
    if (!learned.empty()) reply.headers.emplace_back("Location", "/objects/%23" + std::to_string(learned[0].objectID));
    return reply;
  });
}

HttpReply RequestHandler::addView(Call& call) {
  // allowDuplicate is not in the list, so sending it here is refused as an unknown parameter,
  // unlike in learn and addModel.
  Query query(call.request, {"image"});
  const std::string label = query.value("image", "image");
  return onWorker([&]() {
    const BodyImage body(call.request, label, settings_.maxPixels);
    const std::vector<CatalogueImage> images(1, body.image);
    return jsonReply(200,
                     tavorin_tool::addedViewsJson(valueOf(catalogue_.addView(call.values[0], ImageSupply::of(images)))));
  });
}

HttpReply RequestHandler::addModel(Call& call) {
  Query query(call.request, {"allowDuplicate", "image"});
  ChangeOptions options;
  options.allowDuplicate = query.flag("allowDuplicate");
  const std::string label = query.value("image", "image");
  return onWorker([&]() {
    const BodyImage body(call.request, label, settings_.maxPixels);
    const std::vector<CatalogueImage> images(1, body.image);
    return jsonReply(200, tavorin_tool::addedModelsJson(
                              valueOf(catalogue_.addModel(call.values[0], ImageSupply::of(images), options))));
  });
}

// ---------------------------------------------------------------- objects and models

HttpReply RequestHandler::listObjects(Call& call) {
  Query query(call.request, {});
  // Runs on the calling thread, like the other endpoints without an image, so it is still answered
  // when the workers' queue is full.
  return jsonReply(200, tavorin_tool::listingJson(valueOf(catalogue_.list()), catalogue_.path()));
}

HttpReply RequestHandler::getObject(Call& call) {
  Query query(call.request, {});
  // Resolving the reference and reading the listing are two separate calls, so another request can
  // forget the object between them; the loop then finds no such ID and the reply is 404.
  const int id = valueOf(catalogue_.objectID(call.values[0]));
  const CatalogueListing listing = valueOf(catalogue_.list());
  for (const ObjectSummary& o : listing.objects)
    if (o.objectID == id) return jsonReply(200, tavorin_tool::objectSummaryJson(o));
  refuse(404, "not found", "object " + std::to_string(id) + " was just forgotten");
}

HttpReply RequestHandler::renameObject(Call& call) {
  Query query(call.request, {});
  // The body is checked before the catalogue is called, so a malformed rename gets 400 even when
  // the object does not exist.
  const std::string name = nameFromBody(call.request);
  return jsonReply(200, tavorin_tool::renamedJson(valueOf(catalogue_.renameObject(call.values[0], name))));
}

HttpReply RequestHandler::forgetObject(Call& call) {
  Query query(call.request, {});
  return jsonReply(200, tavorin_tool::forgottenJson(valueOf(catalogue_.forget(call.values[0]))));
}

HttpReply RequestHandler::renameModel(Call& call) {
  Query query(call.request, {});
  const std::string name = nameFromBody(call.request);
  return jsonReply(200,
                   tavorin_tool::renamedJson(valueOf(catalogue_.renameModel(call.values[0], call.values[1], name))));
}

HttpReply RequestHandler::forgetModel(Call& call) {
  Query query(call.request, {});
  return jsonReply(200, tavorin_tool::forgottenModelJson(valueOf(catalogue_.forgetModel(call.values[0], call.values[1]))));
}

// ---------------------------------------------------------------- parameters

HttpReply RequestHandler::getParameters(Call& call) {
  Query query(call.request, {});
  return jsonReply(200, tavorin_tool::parametersJson(valueOf(catalogue_.parameters()), {"probOfMatch", "errorThreshold"}));
}

HttpReply RequestHandler::setParameter(Call& call) {
  Query query(call.request, {});
  const std::string& name = call.values[0];
  // The name is checked before the body, so an unknown parameter is 404 whatever the body holds. A
  // parameter added here also belongs in the list in getParameters.
  if (name != "probOfMatch" && name != "errorThreshold")
    refuse(404, "not found", "no parameter '" + tavorin_tool::utf8Safe(name) + "' (probOfMatch or errorThreshold)");
  const Json j = jsonBody(call.request);
  // Points into j, which must stay alive while it is used. A bare 0.5 and {"value": 0.5} both end
  // as 0.5; an object without "value" stays an object and fails the number test, as does the
  // string "0.5".
  const Json* value = &j;
  if (j.is_object() && j.contains("value")) value = &j["value"];
  if (!value->is_number())
    refuse(400, "usage", "the body is the new value: {\"value\": NUMBER} or a number");
  const double v = value->get<double>();
  // The result's value is dropped; valueOf is here to turn a failure into a refusal, so the reply
  // below is sent only after the catalogue has accepted the value.
  valueOf(catalogue_.setParameter(name, v));
  return jsonReply(200, tavorin_tool::parameterSetJson(name, v));
}

}  // namespace tavorin_server
