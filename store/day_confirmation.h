// Confirming an enrolment from a phone whose clock is off by up to a day.
// A confirmation with one passcode is searched over the login window only:
// one day of candidates makes a lucky guess of a single passcode too likely.
// Two consecutive passcodes, the one the phone shows and the next one, are
// searched over the day a resynchronisation searches: the first must match
// there above the floor, and the second exactly the step after it, which
// makes a guess as unlikely as one passcode of the login window is. Both go
// through the library as a resynchronisation, so the token's drift is the
// phone's from its first login on.
#pragma once

#include <string>

#include "src/api/clock.h"
#include "store/key_ring.h"
#include "store/known_row.h"
#include "store/origin.h"
#include "store/store.h"
#include "store/throttle.h"
#include "store/verification.h"

namespace quorvin::store {

// confirmAcrossTheDay confirms |token|'s pending enrolment with the passcodes
// |first| and |next| (NUL-terminated, as typed: attemptPasscode's forms) in
// one transaction, as verifyAttempt does a one-passcode confirmation: the
// same results, reasons and event (export "enrol", with |origin|), the same
// refusals (not pending, disabled, throttled, expired, damaged, a row older
// than |known|). A failure is counted as a wrong passcode is; reason "not the
// next passcode" when the first matched and the second was not the step
// after it. kNotFound for an unknown token (its event is stored); kError
// means nothing was stored.
StoreStatus confirmAcrossTheDay(Store& store, const std::string& token, const char* first,
                                const char* next, const KeyRing& keys, const Clock& clock,
                                const ThrottlePolicy& policy, const KnownRow& known,
                                const Origin* origin, AttemptReport& report, std::string& error);

// resyncAcrossTheDay is the same for a confirmed token: the help desk's
// resynchronisation with the two consecutive passcodes its holder reads
// out. Refused for a pending token (reason "pending"); a success is an
// acceptance (export "sync"), which moves the drift and the floor past the
// second passcode and clears the token's failure count. A failure is
// counted on the token as a wrong passcode is. No PIN is asked: the holder
// reads passcodes to the help desk, never the PIN.
StoreStatus resyncAcrossTheDay(Store& store, const std::string& token, const char* first,
                               const char* next, const KeyRing& keys, const Clock& clock,
                               const ThrottlePolicy& policy, const Origin* origin,
                               AttemptReport& report, std::string& error);

}  // namespace quorvin::store
