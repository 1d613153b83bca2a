// What a long-running reader (the service) remembers of a token's row: the
// generation (generation.h) and the highest replay floor it has seen stored.
// The keyed binding proves that a row was written with the key, not that it
// is the latest; what a reader has seen tells an older copy written back
// over the row from the token's next life:
//
//   - a lower generation is an older life of the token: refused;
//   - the same generation with a lower floor is an older copy: refused;
//   - a higher generation is a new token (a replacement, a delete and a new
//     issue, an import): what was known of the old one no longer applies.
#pragma once

#include <cstdint>

namespace quorvin::store {

struct KnownRow {
  int64_t generation = 0;
  int64_t floor = 0;  // 0 with generation 0: nothing known
};

// isOlderCopy says whether a bound row of |generation| and |floor| is older
// than what |known| holds.
bool isOlderCopy(const KnownRow& known, int64_t generation, int64_t floor);

// remember takes a row of |generation| and |floor|, read and stored, into
// |known|: a higher generation starts it again, the same one raises the
// floor, a lower one (refused as a copy) changes nothing.
void remember(KnownRow& known, int64_t generation, int64_t floor);

}  // namespace quorvin::store
