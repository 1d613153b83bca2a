// Request handling: what a request is once the HTTP layer has read it, what
// a route makes of it, and the one table from method and path to route.
// Adding an endpoint is one row in routeTable() and a reader (and answer) in
// a file of its own; nothing here touches the network, so the fuzz target
// drives it whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/api_contract.h"
#include "service/batcher.h"
#include "service/http_response.h"
#include "service/metrics.h"
#include "service/secrets.h"

namespace quorvin::service {

struct Route;

// What the HTTP layer learns of a request from its head, once, before any
// of the body: the route for its path, whether the client may ask at all,
// and how much body the route takes.
struct RequestHead {
  const Route* route = nullptr;  // the route for the path; null: no such path
  bool methodMatches = false;    // the route takes the request's method
  bool authorized = false;       // a Unix socket, or the right bearer secret on TCP
  std::size_t bodyLimit = kMaxBodyBytes;
};

// A request as the HTTP layer read it. |body| holds at most head.bodyLimit
// bytes; |bodyTooLarge| says that more was sent (or announced).
struct HttpRequest {
  RequestHead head;
  std::string_view method;
  std::string_view path;
  std::string_view contentType;  // empty when absent
  std::string_view body;
  bool bodyTooLarge = false;
  // The client: ADDRESS:PORT on TCP, "unix" on the local socket; recorded
  // in the events of the verifications it asks for.
  std::string_view peer;
};

// Turns a job's outcome into the answer its route gives.
using OutcomeFormatter = HttpResponse (*)(const VerifyOutcome& outcome);

// What a route made of a request: an answer now, or (|pending|) a job for
// the store whose outcome |format| turns into the answer once it committed.
// The job is this request's until it is handed to the batcher (submitJob),
// which then owns it to its end.
struct Handling {
  HttpResponse response;
  bool pending = false;
  std::unique_ptr<Job> job = std::make_unique<Job>();
  OutcomeFormatter format = nullptr;
  std::string logToken;  // the token id for the request log; only a valid one
  const char* logPath = "-";  // the route's path, never what a client made up
};

// What routes may read of the running service.
struct RouteContext {
  Metrics* metrics;
  SharedSecrets* secrets;
};

// A route's reader: answers the request in |handling|, or fills in its job
// (the request, or a health check) and sets |handling.pending|.
using RequestReader = void (*)(const RouteContext& context, const HttpRequest& request,
                               Handling& handling);

// Everything about an endpoint, in its row of the table.
struct Route {
  const char* method;
  const char* path;
  RequestReader read;
  std::size_t maxBodyBytes = kMaxBodyBytes;  // beyond it: 413, the body unread
  bool jsonBody = false;                     // anything but application/json: 415
  ExportKind kind = ExportKind::kLogin;      // of the verification it asks for
  OutcomeFormatter answer = nullptr;         // the job's outcome as this route's answer
};

// routeTable lists every endpoint the service answers.
const std::vector<Route>& routeTable();

// readRequestHead looks up the route for |method| and |path| and checks the
// client's secret when the request came over TCP: each once per request.
RequestHead readRequestHead(const RouteContext& context, std::string_view method,
                            std::string_view path, std::string_view authorization, bool overTcp);

// handleRequest answers from the head: the secret (401), the body's size
// (413), the path (404) and method (405), the content type (415); then the
// route's reader takes the request. Every answer's status is one of those,
// 200, 204, 400, 403 or 503.
void handleRequest(const RouteContext& context, const HttpRequest& request, Handling& handling);

// The readers and answers of the version 1 endpoints (v1_handlers.cpp).
void readVerification(const RouteContext& context, const HttpRequest& request, Handling& handling);
void readHealth(const RouteContext& context, const HttpRequest& request, Handling& handling);
void readMetrics(const RouteContext& context, const HttpRequest& request, Handling& handling);
HttpResponse verificationAnswer(const VerifyOutcome& outcome);
// POST /v1/enrol/confirm {"token", "passcode"}: a pending token's first valid
// passcode confirms its enrolment ({"result": "confirmed"}, or "expired").
// Answered by verificationAnswer.
void readConfirmation(const RouteContext& context, const HttpRequest& request, Handling& handling);
HttpResponse healthAnswer(const VerifyOutcome& outcome);

// The endpoint for FreeRADIUS's rlm_rest (radius_handler.cpp). Its body is
// every attribute of an Access-Request, JSON-encoded: a RADIUS packet of
// 4096 bytes with values escaped six bytes for one comes to under 32 KiB.
inline constexpr std::size_t kRadiusMaxBodyBytes = 32768;
void readRadiusRequest(const RouteContext& context, const HttpRequest& request,
                       Handling& handling);
HttpResponse radiusAnswer(const VerifyOutcome& outcome);

}  // namespace quorvin::service
