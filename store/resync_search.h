// The next-passcode dialogue's search of the day around a token's drift, for
// every wrong login of a batch at once. It is most of what a wrong login
// costs (2,883 candidates against the login window's 123), and the searches
// of one batch depend neither on each other nor on the store, so a batch runs
// them side by side on the cores this process may use, once its rows are
// decided and before its commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "src/api/clock.h"
#include "src/record/record_cipher.h"

namespace quorvin::store {

struct ResyncSearch {
  const RecordKey* key = nullptr;
  std::string recordText;          // the record as the login found it
  const char* passcode = nullptr;  // the attempt's, NUL-terminated; owned by the caller
  bool hashed = false;
  // What the search found: whether the passcode lies in the resynchronisation
  // window, and the token time step it matched there.
  bool matched = false;
  int64_t position = 0;
};

// Each kind of token runs its own search (token_kind.h, searchDay).

// runSideBySide calls |task| once for each index below |count|, on at most
// |threads| threads, the calling one among them.
void runSideBySide(std::size_t count, unsigned threads,
                   const std::function<void(std::size_t)>& task);

// usableCores is the number of cores this process may run on (its affinity
// mask, which a pinned service narrows), at least 1 and at most |cap|.
unsigned usableCores(unsigned cap);

}  // namespace quorvin::store
