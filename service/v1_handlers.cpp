// Version 1 of the API: verify, sync, health and metrics.
#include <nlohmann/json.hpp>

#include "service/routes.h"

namespace quorvin::service {
namespace {

HttpResponse verificationResponse(const VerifyOutcome& outcome) {
  if (outcome.outcome == Outcome::kUnavailable) return unavailableResponse();
  HttpResponse response;
  response.body = resultBody(outcome);
  return response;
}

HttpResponse healthResponse(const VerifyOutcome& outcome) {
  HttpResponse response;
  if (outcome.outcome == Outcome::kAccepted) {
    response.body = nlohmann::json{{"status", "ok"}}.dump();
  } else {
    response.status = 503;
    response.body =
        nlohmann::json{{"status", "unavailable"}, {"reason", "the token store does not answer"}}
            .dump();
  }
  return response;
}

}  // namespace

void handleVerify(const RouteContext&, const HttpRequest& request, Handling& handling) {
  readVerifyRequest(request, ExportKind::kLogin, verificationResponse, handling);
}

void handleSync(const RouteContext&, const HttpRequest& request, Handling& handling) {
  readVerifyRequest(request, ExportKind::kResync, verificationResponse, handling);
}

void handleHealth(const RouteContext& context, const HttpRequest&, Handling& handling) {
  if (currentKey(*context.secrets) == nullptr) {
    handling.response.status = 503;
    handling.response.body =
        nlohmann::json{{"status", "unavailable"}, {"reason", "no record key is loaded"}}.dump();
    return;
  }
  handling.job.ping = true;
  handling.format = healthResponse;
  handling.pending = true;
}

void handleMetrics(const RouteContext& context, const HttpRequest&, Handling& handling) {
  handling.response.body = renderMetrics(*context.metrics);
  handling.response.contentType = kMetricsContentType;
}

}  // namespace quorvin::service
