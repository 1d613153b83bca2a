#include "service/routes.h"

#include <string>

namespace quorvin::service {

const std::vector<Route>& routeTable() {
  // method, path, reader, body cap, JSON body, export, answer
  static const std::vector<Route> table{
      {"POST", "/v1/verify", readVerification, kMaxBodyBytes, true, ExportKind::kLogin,
       verificationAnswer},
      {"POST", "/v1/sync", readVerification, kMaxBodyBytes, true, ExportKind::kResync,
       verificationAnswer},
      {"POST", "/v1/enrol/confirm", readConfirmation, kMaxBodyBytes, true, ExportKind::kLogin,
       verificationAnswer},
      {"GET", "/v1/health", readHealth, kMaxBodyBytes, false, ExportKind::kLogin, healthAnswer},
      {"GET", "/metrics", readMetrics, kMaxBodyBytes, false, ExportKind::kLogin, nullptr},
      {"POST", "/v1/radius/authenticate", readRadiusRequest, kRadiusMaxBodyBytes, true,
       ExportKind::kLogin, radiusAnswer},
  };
  return table;
}

RequestHead readRequestHead(const RouteContext& context, std::string_view method,
                            std::string_view path, std::string_view authorization, bool overTcp) {
  RequestHead head;
  for (const Route& route : routeTable()) {
    if (path != route.path) continue;
    if (head.route == nullptr || method == route.method) head.route = &route;
    if (method == route.method) break;
  }
  head.methodMatches = head.route != nullptr && method == head.route->method;
  if (head.methodMatches) head.bodyLimit = head.route->maxBodyBytes;
  if (!overTcp) {
    head.authorized = true;  // the socket's mode and group are the access control
  } else {
    const std::shared_ptr<const ClientSecret> secret = currentClientSecret(*context.secrets);
    head.authorized = secret != nullptr && bearerMatches(*secret, authorization);
  }
  return head;
}

void handleRequest(const RouteContext& context, const HttpRequest& request, Handling& handling) {
  const Route* route = request.head.route;
  if (route != nullptr) handling.logPath = route->path;
  if (!request.head.authorized) {
    handling.response = errorResponse(401, "a bearer secret is required");
    handling.response.challenge = true;
    return;
  }
  if (request.bodyTooLarge) {
    handling.response = errorResponse(
        413, "the body is larger than " + std::to_string(request.head.bodyLimit) + " bytes");
    return;
  }
  if (route == nullptr) {
    handling.response = errorResponse(404, "no such endpoint");
    return;
  }
  if (!request.head.methodMatches) {
    handling.response = errorResponse(405, "method not allowed here");
    handling.response.allow = route->method;
    return;
  }
  if (route->jsonBody && !isJsonContentType(request.contentType)) {
    handling.response = errorResponse(415, "the body must be application/json");
    return;
  }
  route->read(context, request, handling);
  if (!handling.pending) return;
  handling.job->kind = route->kind;
  handling.format = route->answer;
}

}  // namespace quorvin::service
