// The module's own HTTP/1.1 exchange with a service on this host: over its
// Unix socket or its loopback TCP port. One request, one answer, one
// connection, within a deadline; the answer is read by the http_parser
// library. The module loads nothing else for it, so a login on this host pays
// for a socket and a few system calls, not for a TLS stack. HTTPS goes through
// libcurl instead (see curl_exchange.h).
#pragma once

#include <http_parser.h>

#include <string>

#include "pam/module_config.h"
#include "pam/service_call.h"

namespace quorvin::pam {

// What came back: the HTTP status and body, or a problem (status 0) and
// what it makes of the login: kUnavailable when the service cannot be
// reached or went silent, kFailed when what answered does not speak the
// service's HTTP, kModuleError when the module could not make the request.
struct HttpReply {
  long status = 0;
  std::string body;
  std::string problem;  // why nothing usable came; never a secret
  Verdict failure = Verdict::kUnavailable;
};

// The largest answer taken from the service; its answers are a few dozen
// bytes, and the module never buffers without a bound.
inline constexpr size_t kMaxAnswerBody = 4096;

// AnswerReader reads one HTTP answer from the bytes as they arrive, through
// http_parser, within the bounds above.
class AnswerReader {
 public:
  AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // feed takes the next |size| bytes; 0 says that the stream ended. Returns
  // false once the bytes cannot be an answer, with the reason in reply().
  bool feed(const char* data, size_t size);
  // complete tells whether a whole answer has been read (bytes after it are
  // never looked at).
  bool complete() const { return complete_; }
  // takeReply gives the answer read: its status and body once complete,
  // else status 0 and the problem.
  HttpReply takeReply();

 private:
  static int onBody(http_parser* parser, const char* at, size_t length);
  static int onComplete(http_parser* parser);

  http_parser_settings settings_;
  http_parser parser_;
  HttpReply reply_;
  size_t total_ = 0;
  bool tooLarge_ = false;
  bool complete_ = false;
};

// exchangeDirect posts |body| to the verify path of |endpoint| (a Unix socket
// or a loopback address), with |authorization| ("Authorization: Bearer ..."
// or empty) among the headers, and reads the answer within |timeoutMs|.
// Never raises SIGPIPE; wipes its copy of the request before it returns.
HttpReply exchangeDirect(const ServiceEndpoint& endpoint, const RequestBody& body,
                         const char* authorization, long timeoutMs);

}  // namespace quorvin::pam
