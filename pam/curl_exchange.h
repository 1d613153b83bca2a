// HTTPS to a service elsewhere, through libcurl. libcurl (and the TLS stack
// behind it) is loaded only when a stack line names an https:// address, so
// that a login over the Unix socket or loopback, the common case, does not
// load some thirty libraries into every sshd and sudo process.
#pragma once

#include "pam/http_exchange.h"

namespace quorvin::pam {

// exchangeOverHttps posts |body| to endpoint.verifyUrl with |authorization|
// (or none when empty), checking the service's certificate against |caFile|
// or the system's store, and reads the answer within |timeoutMs|. Fails with
// a problem when libcurl cannot be loaded.
HttpReply exchangeOverHttps(const ServiceEndpoint& endpoint, const std::string& caFile,
                            const RequestBody& body, const char* authorization, long timeoutMs);

}  // namespace quorvin::pam
