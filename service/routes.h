// Request handling: what a request is once the HTTP layer has read it, what
// a handler makes of it, and the one table from method and path to handler.
// Adding an endpoint is one row in routeTable() and a handler in a file of
// its own; nothing here touches the network, so the fuzz target drives it
// whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/api_contract.h"
#include "service/batcher.h"
#include "service/metrics.h"
#include "service/secrets.h"

namespace quorvin::service {

// A request as the HTTP layer read it. |body| holds at most its route's
// limit (bodyLimitOf); |bodyTooLarge| says that more was sent (or announced).
struct HttpRequest {
  std::string_view method;
  std::string_view path;
  std::string_view contentType;    // empty when absent
  std::string_view authorization;  // empty when absent
  std::string_view body;
  bool bodyTooLarge = false;
  bool needsSecret = false;  // arrived on a TCP listener
};

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

struct HttpResponse {
  int status = 200;
  std::string body;
  const char* contentType = kJsonContentType;
  const char* allow = nullptr;  // with 405: the methods the path takes
  bool challenge = false;       // with 401: WWW-Authenticate: Bearer
};

// Turns a verification's outcome into the answer an endpoint gives.
using OutcomeFormatter = HttpResponse (*)(const VerifyOutcome& outcome);

// What a handler made of a request: an answer now, or (|pending|) a job for
// the store whose outcome |format| turns into the answer once it committed.
struct Handling {
  HttpResponse response;
  bool pending = false;
  Job job;
  OutcomeFormatter format = nullptr;
  std::string logToken;  // the token id for the request log; only a valid one
  const char* logPath = "-";  // the route's path, never what a client made up
};

// What handlers may read of the running service.
struct RouteContext {
  Metrics* metrics;
  SharedSecrets* secrets;
};

using RouteHandler = void (*)(const RouteContext& context, const HttpRequest& request,
                              Handling& handling);

struct Route {
  const char* method;
  const char* path;
  RouteHandler handler;
  std::size_t maxBodyBytes = kMaxBodyBytes;  // beyond it: 413, the body unread
};

// routeTable lists every endpoint the service answers.
const std::vector<Route>& routeTable();

// bodyLimitOf gives the largest body the route for |method| and |path|
// takes, kMaxBodyBytes when there is no such route.
std::size_t bodyLimitOf(std::string_view method, std::string_view path);

// handleRequest checks the client's secret (401) and the body's size (413),
// then routes the request by its path (404) and method (405) to a handler.
// Every answer's status is one of those, 200, 400, 415 or 503.
void handleRequest(const RouteContext& context, const HttpRequest& request, Handling& handling);

// errorResponse gives |status| with {"error": MESSAGE}.
HttpResponse errorResponse(int status, std::string_view message);

// readVerifyRequest checks a JSON request's content type (415) and body (400)
// and, when both are good, makes |handling| a pending job of |kind| whose
// answer |format| gives.
void readVerifyRequest(const HttpRequest& request, ExportKind kind, OutcomeFormatter format,
                       Handling& handling);

// unavailableResponse is the 503 that every endpoint gives when the store or
// the key is missing: fail closed, and say nothing more.
HttpResponse unavailableResponse();

// The version 1 endpoints (v1_handlers.cpp).
void handleVerify(const RouteContext& context, const HttpRequest& request, Handling& handling);
void handleSync(const RouteContext& context, const HttpRequest& request, Handling& handling);
void handleHealth(const RouteContext& context, const HttpRequest& request, Handling& handling);
void handleMetrics(const RouteContext& context, const HttpRequest& request, Handling& handling);

// The endpoint for FreeRADIUS's rlm_rest (radius_handler.cpp). Its body is
// every attribute of an Access-Request, JSON-encoded: a RADIUS packet of
// 4096 bytes with values escaped six bytes for one comes to under 32 KiB.
inline constexpr std::size_t kRadiusMaxBodyBytes = 32768;
void handleRadiusAuthenticate(const RouteContext& context, const HttpRequest& request,
                              Handling& handling);

}  // namespace quorvin::service
