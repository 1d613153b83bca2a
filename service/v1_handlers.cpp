// Version 1 of the API: verify, sync, enrolment confirmation, health and metrics.
#include <nlohmann/json.hpp>

#include "service/result_kinds.h"
#include "service/routes.h"

namespace quorvin::service {

namespace {

// fillHttpOrigin fills in where |job| came from: the peer, and what the PAM
// module told of the application when it was the one asking.
void fillHttpOrigin(const HttpRequest& request, Job& job) {
  const VerifyRequest& verify = job.request;
  job.frontEnd = verify.fromPam ? FrontEnd::kPam : FrontEnd::kHttp;
  job.origin = store::Origin{frontEndName(job.frontEnd), std::string(request.peer), {}, {},
                             verify.pamService, verify.pamRhost, verify.pamTty};
}

}  // namespace

void readVerification(const RouteContext&, const HttpRequest& request, Handling& handling) {
  std::string error;
  if (!parseVerifyRequest(request.body, handling.job->request, error)) {
    handling.response = errorResponse(400, error);
    return;
  }
  // A state comes from a login's next_passcode answer and goes back to the
  // login's route; a resynchronisation takes one passcode alone.
  if (handling.job->request.state && request.head.route != nullptr &&
      request.head.route->kind != ExportKind::kLogin) {
    wipeRequest(handling.job->request);
    handling.response = errorResponse(400, "\"state\" goes with a login on /v1/verify");
    return;
  }
  // Two passcodes confirm an enrolment; a login answers next_passcode first.
  if (!handling.job->request.next.empty()) {
    wipeRequest(handling.job->request);
    handling.response = errorResponse(400, "\"next\" goes with a confirmation on /v1/enrol/confirm");
    return;
  }
  fillHttpOrigin(request, *handling.job);
  handling.logToken = handling.job->request.token;
  handling.pending = true;
}

HttpResponse verificationAnswer(const VerifyOutcome& outcome) {
  if (resultKindOf(outcome.outcome).httpStatus != 200) return unavailableResponse();
  HttpResponse response;
  response.body = resultBody(outcome);
  response.shared = resultWordAlone(outcome);
  return response;
}

void readConfirmation(const RouteContext&, const HttpRequest& request, Handling& handling) {
  std::string error;
  if (!parseVerifyRequest(request.body, handling.job->request, error)) {
    handling.response = errorResponse(400, error);
    return;
  }
  // A confirmation is the token's own first passcode, as shown, and for a
  // phone whose clock is far off the one after it, either at once ("next")
  // or as the second half of the dialogue its first answer opened ("state"):
  // nothing else.
  if (handling.job->request.hashed || handling.job->request.window != 0 ||
      !handling.job->request.pin.empty() || handling.job->request.forUser ||
      (handling.job->request.state && !handling.job->request.next.empty())) {
    wipeRequest(handling.job->request);
    handling.response = errorResponse(
        400, "a confirmation takes only \"token\", \"passcode\" and one of \"next\" or \"state\"");
    return;
  }
  handling.job->request.confirmation = true;
  fillHttpOrigin(request, *handling.job);
  handling.logToken = handling.job->request.token;
  handling.pending = true;
}

void readHealth(const RouteContext& context, const HttpRequest&, Handling& handling) {
  if (currentKey(*context.secrets) == nullptr) {
    handling.response.status = 503;
    handling.response.body =
        nlohmann::json{{"status", "unavailable"}, {"reason", "no record key is loaded"}}.dump();
    return;
  }
  handling.job->ping = true;
  handling.pending = true;
}

HttpResponse healthAnswer(const VerifyOutcome& outcome) {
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

void readMetrics(const RouteContext& context, const HttpRequest&, Handling& handling) {
  handling.response.body = renderMetrics(*context.metrics);
  handling.response.contentType = kMetricsContentType;
}

}  // namespace quorvin::service
