// The way back after a forward resynchronisation whose clock is then
// corrected. A phone two hours ahead is healed by a resynchronisation (the
// next-passcode dialogue, or sync): the drift and the replay floor move two
// hours ahead with it. Once the phone's clock is put right it shows passcodes
// of steps below the floor, every one refused as a replay until real time
// has caught up with the floor.
//
// What makes a way back safe is knowing which steps below the floor are
// spent. Acceptances only ever move the floor up, so at the moment a
// resynchronisation moves it from P to a range starting at R (the first step
// it revealed), no step strictly between P and R has been accepted or shown
// to the service: the store keeps P and R in the row (inside its binding).
// stepBack then takes two consecutive passcodes s, s+1 with P < s and
// s+1 < R, within a day of the service's clock: the token's drift and floor
// go back to s+1, and the steps from R up to the floor it had, which were
// spent while the clock was ahead, are kept as a spent band that stays
// refused (isFreshStep) until the floor passes them. A step spent before the
// resynchronisation is at or below P, so below the new floor. The row takes
// a new generation (generation.h), as the floor it had is no longer one a
// running service should hold it to.
#pragma once

#include <cstdint>
#include <string>

#include "src/api/clock.h"
#include "store/key_ring.h"
#include "store/store.h"
#include "store/throttle.h"

namespace quorvin::store {

// isFreshStep says whether an acceptance at token time step |position| may
// stand for a row in |state|: beyond the replay floor and outside the band a
// way back left spent.
bool isFreshStep(const TokenState& state, int64_t position);

// inSpentBand says whether token time step |position| lies in the band a way
// back left spent in |fix|.
bool inSpentBand(const ClockFix& fix, int64_t position);

// noteResync records, before a resynchronisation moves |state|'s floor, the
// floor it moves from and |firstStep|, the first step it revealed.
void noteResync(TokenState& state, int64_t firstStep);

// wayBackRange gives the steps a way back may take its pair from, s in
// [lowest, highest] (the kind keeps to those within its day and outside the
// spent band): above the floor the last resynchronisation moved from, the
// pair below the first step it revealed. False when none is recorded.
bool wayBackRange(const ClockFix& fix, int64_t& lowest, int64_t& highest);

// stepBackTo moves |state| back to |position|, the second step of the pair a
// way back found: the floor there, the steps spent while the clock was
// ahead kept as the spent band, the jump forgotten (a pair below the new
// floor is never fresh again) and the failures cleared. The caller gives the
// row its new generation.
void stepBackTo(TokenState& state, int64_t position);

enum class StepBackResult {
  kMoved,       // the drift and floor went back
  kRejected,    // no two consecutive fresh passcodes matched: counted as a failure
  kNoJump,      // no resynchronisation to go back from is recorded
  kRefused,     // disabled, pending or throttled: nothing verified or counted
  kDamaged,     // the row's binding fails or its record does not open
  kNotFound,
  kNotForKind,  // the token's kind has no way back (token_kind.h): nothing verified or counted
};

struct StepBackReport {
  StepBackResult result = StepBackResult::kDamaged;
  int64_t floorBefore = 0;
  int64_t floorAfter = 0;
  int32_t driftAfter = 0;
  int64_t spentFrom = 0;  // the band left spent, when moved
  int64_t spentTo = 0;
  const char* kind = "";  // the token's kind's word, when its row was read bound
};

// stepBack looks, in one transaction on |token|'s row, for a step s with the
// passcode |first| at s and |next| at s+1 (typed digits) among the fresh
// steps of the last resynchronisation within a day of the clock, and moves
// the token back to s+1 as above. The token's kind (token_kind.h) finds the
// pair and moves its record; a kind without a way back is refused. Writes one event (export "sync"): accepted
// or rejected. kError with |error| when the store fails (nothing stored).
StoreStatus stepBack(Store& store, const RecordKey& key, const std::string& token,
                     const std::string& first, const std::string& next, const Clock& clock,
                     const ThrottlePolicy& policy, StepBackReport& report, std::string& error);

}  // namespace quorvin::store
