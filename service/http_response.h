// An answer as the HTTP layer sends it, and the answers every endpoint
// shares: the error object and the 503 that fails closed.
#pragma once

#include <string>
#include <string_view>

#include "service/api_contract.h"

namespace quorvin::service {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

struct HttpResponse {
  int status = 200;
  std::string body;
  const char* contentType = kJsonContentType;
  const char* allow = nullptr;  // with 405: the methods the path takes
  bool challenge = false;       // with 401: WWW-Authenticate: Bearer
  // The body says nothing of this request (a result's word alone), so the
  // same answer may be made once and sent to many.
  bool shared = false;
};

// errorResponse gives |status| with {"error": MESSAGE}.
HttpResponse errorResponse(int status, std::string_view message);

// unavailableResponse is the 503 that every endpoint gives when the store or
// the key is missing: fail closed, and say nothing more.
HttpResponse unavailableResponse();

}  // namespace quorvin::service
