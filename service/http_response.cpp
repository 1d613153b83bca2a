#include "service/http_response.h"

namespace quorvin::service {

HttpResponse errorResponse(int status, std::string_view message) {
  HttpResponse response;
  response.status = status;
  response.body = errorBody(message);
  return response;
}

HttpResponse unavailableResponse() {
  return errorResponse(503, "the verification service cannot reach its store or key");
}

}  // namespace quorvin::service
