// The work a refusal does in place of a verification. A login refused before
// its verification (an unknown id, a disabled, throttled or pending token)
// would otherwise be answered sooner than a wrong passcode for an enabled
// token, and the difference would tell which ids exist and in what state. So
// such a refusal runs the library's login verification of its passcode once,
// as a plain rejection does, against a record that nothing is stored for: the
// token's own when it has a row, else a stand-in sealed under the current
// key from a random seed of this process's. What it finds is thrown away.
#pragma once

#include "src/api/clock.h"
#include "src/record/record_cipher.h"

namespace quorvin::store {

// payVerification verifies |passcode| (NUL-terminated, |hashed| or plain)
// over the whole login window against |recordText|, or the stand-in record
// when it is null, and forgets the result.
void payVerification(const RecordKey& key, const Clock& clock, const char* passcode, bool hashed,
                     const char* recordText);

}  // namespace quorvin::store
