// What the service says of the store's failures that it answered 503 for:
// the store's own message (a missing table, a lock wait that ran out, a
// pooler's or server's refusal), each cause once, and again at most once a
// minute while it lasts, with the count of failures in between. The message
// holds no secret: the store sends the database no passcode, PIN or key,
// and a connection's password is kept out of the messages when it opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvin::service {

struct StoreFaultLog {
  struct Cause {
    std::chrono::steady_clock::time_point said;
    int64_t unsaid = 0;  // failures of this cause since it was last said
  };
  std::mutex mutex;
  std::unordered_map<std::string, Cause> causes;
};

// How often one cause is said while it lasts.
inline constexpr std::chrono::seconds kStoreFaultRepeat{60};

// faultCause is the part of |error| that names its cause: its first line,
// without its words that hold a digit (a process id, a statement's name or
// position), so that one fault repeated is one cause.
std::string faultCause(const std::string& error);

// noteStoreFault writes |error| (its first line) to |to| unless its cause
// was said within kStoreFaultRepeat before |now|. True when it wrote.
bool noteStoreFault(StoreFaultLog& log, const std::string& error,
                    std::chrono::steady_clock::time_point now, std::FILE* to = stderr);

}  // namespace quorvin::service
