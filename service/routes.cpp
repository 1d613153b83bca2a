#include "service/routes.h"

#include <string>

namespace quorvin::service {

const std::vector<Route>& routeTable() {
  static const std::vector<Route> table{
      {"POST", "/v1/verify", handleVerify},
      {"POST", "/v1/sync", handleSync},
      {"GET", "/v1/health", handleHealth},
      {"GET", "/metrics", handleMetrics},
      {"POST", "/v1/radius/authenticate", handleRadiusAuthenticate, kRadiusMaxBodyBytes},
  };
  return table;
}

std::size_t bodyLimitOf(std::string_view method, std::string_view path) {
  for (const Route& route : routeTable())
    if (path == route.path && method == route.method) return route.maxBodyBytes;
  return kMaxBodyBytes;
}

HttpResponse errorResponse(int status, std::string_view message) {
  HttpResponse response;
  response.status = status;
  response.body = errorBody(message);
  return response;
}

HttpResponse unavailableResponse() {
  return errorResponse(503, "the verification service cannot reach its store or key");
}

void readVerifyRequest(const HttpRequest& request, ExportKind kind, OutcomeFormatter format,
                       Handling& handling) {
  if (!isJsonContentType(request.contentType)) {
    handling.response = errorResponse(415, "the body must be application/json");
    return;
  }
  std::string error;
  if (!parseVerifyRequest(request.body, handling.job.request, error)) {
    handling.response = errorResponse(400, error);
    return;
  }
  handling.logToken = handling.job.request.token;
  handling.job.kind = kind;
  handling.format = format;
  handling.pending = true;
}

void handleRequest(const RouteContext& context, const HttpRequest& request, Handling& handling) {
  const Route* pathMatch = nullptr;
  for (const Route& route : routeTable())
    if (request.path == route.path && (pathMatch == nullptr || request.method == route.method))
      pathMatch = &route;
  if (pathMatch != nullptr) handling.logPath = pathMatch->path;
  if (request.needsSecret) {
    const std::shared_ptr<const ClientSecret> secret = currentClientSecret(*context.secrets);
    if (secret == nullptr || !bearerMatches(*secret, request.authorization)) {
      handling.response = errorResponse(401, "a bearer secret is required");
      handling.response.challenge = true;
      return;
    }
  }
  if (request.bodyTooLarge) {
    handling.response = errorResponse(
        413, "the body is larger than " + std::to_string(bodyLimitOf(request.method, request.path)) +
                 " bytes");
    return;
  }
  if (pathMatch == nullptr) {
    handling.response = errorResponse(404, "no such endpoint");
    return;
  }
  if (request.method == pathMatch->method) {
    pathMatch->handler(context, request, handling);
    return;
  }
  handling.response = errorResponse(405, "method not allowed here");
  handling.response.allow = pathMatch->method;
}

}  // namespace quorvin::service
