// One line per request on standard error, where journald picks it up: time,
// peer, method, path, token, status, result and latency (until the answer
// was sent, or for a verification until its answer was made: a batch's
// lines are written together, before its answers go out). The line is built
// only from values that hold no secret: the route's own path (never what a
// client sent), a token id that passed the token-id rule, and words of the
// contract.
#pragma once

#include <cstdint>
#include <string>

namespace quorvin::service {

struct RequestLogEntry {
  int64_t time;             // epoch seconds
  std::string peer;         // "unix" or ADDRESS:PORT
  const char* method;       // one of the route table's methods, else "-"
  const char* path;         // one of the route table's paths, else "-"
  const std::string* token; // a valid token id, or empty
  int status;
  const char* result;       // the contract's word, or "-"
  double seconds;
};

// formatLogLine writes the entry as one line ending in a newline.
std::string formatLogLine(const RequestLogEntry& entry);

// writeLogLine writes |line| to standard error in one write, so lines from
// different threads never interleave.
void writeLogLine(const std::string& line);

}  // namespace quorvin::service
