// Throttling for attempts at ids that keep no throttle state of their own: ids
// with no token, and disabled tokens. Their answers on the routes that face
// users must not tell them from a token whose holder mistyped: the same count
// of failures leads to the same refusal, with the same delays, as the store
// gives an existing token.
//
// The counts live in this process only, in a keyed count-min sketch: kStandInRows
// rows of kStandInWidth cells, each id counted in one cell of every row, chosen
// by a salted digest of the id (no id is kept). A cell only ever over-counts
// (ids that share it add to it), so the least refused of an id's cells is never
// below the id's own throttle: its memory is fixed and no spray of other ids
// can empty it, as evicting the least recent ids from a table of them could.
// What it may do instead is over-count: a failure raises each cell only as far
// as its id needs (a conservative update), so that a spray fills them as slowly
// as it can; two million ids failing within a day leave about one fresh id in a
// thousand refused at its first attempt, twice as many about half of them.
// A cell that has seen no failure for kStandInHorizon starts again from zero,
// so that what many ids leave in it does not outlast them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "store/throttle.h"

namespace quorvin::service {

inline constexpr std::size_t kStandInRows = 2;
inline constexpr std::size_t kStandInWidth = std::size_t{1} << 19;  // a power of two: 16 MiB in all
inline constexpr int64_t kStandInHorizon = 24 * 60 * 60;

class StandInThrottle {
 public:
  StandInThrottle();  // draws the salt from the system's random source
  StandInThrottle(const StandInThrottle&) = delete;
  StandInThrottle& operator=(const StandInThrottle&) = delete;

  // attempt takes one attempt at |id| at |now| whose passcode has
  // |fingerprint|. Returns the seconds it is refused (then nothing is
  // counted), or 0 when it was counted as a failure.
  int64_t attempt(const store::ThrottlePolicy& policy, const std::string& id,
                  const std::string& fingerprint, int64_t now);

  struct Cell {
    int64_t lastFailure;  // when the last failure counted in it happened
    uint32_t failures;
    uint32_t lastWrong;  // a tag of that failure's fingerprint, 0 for none
  };

 private:
  std::array<std::size_t, kStandInRows> cellsOf(const std::string& id) const;

  std::mutex mutex_;
  uint8_t salt_[32];
  std::unique_ptr<Cell[]> cells_;  // kStandInRows * kStandInWidth, row after row
};

}  // namespace quorvin::service
