// A row's generation: which life of its token id the row belongs to. Every
// row that starts a token anew (issue, enrol, import, and a replacement's
// new seed) takes a generation above every one the store has handed out
// before, kept in the row's keyed binding (row_binding.h); the changes of a
// token's life (logins, a PIN, a disabled flag) keep it.
//
// So a reader that remembers a row can tell a new token from an older copy of
// the row written back: a copy is of the same generation with a lower replay
// floor, or of a lower generation, and a store writer without the record key
// can make neither a higher generation nor a binding for one
// (known_row.h). A store's counter lives in its own table and only grows;
// rows from before generations existed are of generation 0, which frames
// their binding as before, so the upgrade needs no key.
#pragma once

#include <cstdint>
#include <string>

#include "store/store.h"

namespace quorvin::store {

// nextGeneration takes, inside the caller's transaction, the store's next
// generation, at least |atLeast|, and moves the counter past it; the counter
// row stays locked until the commit, so two writers never take the same one.
// False with |error| when the counter cannot be read or is used up.
bool nextGeneration(Store& store, int64_t atLeast, int64_t& generation, std::string& error);

}  // namespace quorvin::store
