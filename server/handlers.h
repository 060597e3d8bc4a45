#ifndef TAVORIN_SERVER_HANDLERS_H
#define TAVORIN_SERVER_HANDLERS_H

// The service's requests: routing by method and path, the checks of the
// token, the query and the body, the endpoints themselves (each one call of
// the catalogue, rendered with the command's JSON), and the mapping of
// catalogue errors to HTTP statuses. Knows nothing of sockets: the listener
// hands it whole requests, and tests and the fuzz target call it directly.
//
// Endpoints ({object} and {model} are references as the command takes them:
// a name, else an ID; "#N" always the ID N):
//   POST   /find[?object=OBJECT]              recognise the image in the body
//   GET    /objects                           the listing
//   POST   /objects[?name=NAME][&allowDuplicate=true]   learn the image as a new object
//   GET    /objects/{object}                  one object with its models
//   PATCH  /objects/{object}                  rename: {"name": NAME}
//   DELETE /objects/{object}                  forget
//   POST   /objects/{object}/views            add-view
//   POST   /objects/{object}/models[?allowDuplicate=true]   add-model
//   PATCH  /objects/{object}/models/{model}   rename the model: {"name": NAME}
//   DELETE /objects/{object}/models/{model}   forget-model
//   GET    /parameters                        both parameters
//   PUT    /parameters/{name}                 set one: {"value": NUMBER} or a bare number
//   GET    /health, GET /metrics
// The image endpoints also take image=LABEL, the name results and messages
// give the image (default "image"). Statuses: 400 a bad request, image or
// body, 401 no or a wrong token, 404 no such endpoint, object or model, 405
// a method the path does not take, 409 a taken name or a known image, 500 a
// damaged catalogue or a failed write, 503 every worker busy and the queue
// full, the database busy, or the server stopping.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "http.h"

class Catalogue;

namespace tavorin_server {

class ServerMetrics;
class WorkerPool;

struct HandlerSettings {
  // The largest request body, bytes.
  size_t maxBody = size_t(64) << 20;
  // Images declaring more pixels are refused before they are decoded.
  long long maxPixels = 50000000;
  // The bearer token every request must present; empty when none is asked.
  std::string token;
};

class RequestHandler {
public:
  RequestHandler(Catalogue& catalogue, WorkerPool& workers, ServerMetrics& metrics, const HandlerSettings& settings);

  // What the headers alone decide, before any body is read: a missing or
  // wrong token, or a declared body over the limit. False with the refusal
  // (which closes the connection when a body was announced).
  bool admit(const HttpRequest& request, HttpReply& refusal) const;
  // The whole request (admit included). Never throws.
  HttpReply handle(const HttpRequest& request);

  // The route pattern of a request for logs and metrics ("POST /find",
  // "DELETE /objects/{object}"), or "other".
  static std::string endpointOf(const std::string& method, const std::string& path);

  // From now on /health answers "not ready" (503).
  void setStopping() { stopping_ = true; }
  size_t maxBody() const { return settings_.maxBody; }

private:
  struct Route;
  struct Call;

  HttpReply dispatch(const HttpRequest& request);
  HttpReply onWorker(const std::function<HttpReply()>& work);

  HttpReply health(Call& call);
  HttpReply metrics(Call& call);
  HttpReply find(Call& call);
  HttpReply listObjects(Call& call);
  HttpReply learn(Call& call);
  HttpReply getObject(Call& call);
  HttpReply renameObject(Call& call);
  HttpReply forgetObject(Call& call);
  HttpReply addView(Call& call);
  HttpReply addModel(Call& call);
  HttpReply renameModel(Call& call);
  HttpReply forgetModel(Call& call);
  HttpReply getParameters(Call& call);
  HttpReply setParameter(Call& call);

  static const Route kRoutes[];

  Catalogue& catalogue_;
  WorkerPool& workers_;
  ServerMetrics& metrics_;
  HandlerSettings settings_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tavorin_server

#endif
