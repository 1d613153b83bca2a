#include "service/stand_in_throttle.h"

#include <algorithm>
#include <cstring>

#include "src/primitives/sha256.h"
#include "store/random_bytes.h"

namespace quorvin::service {
namespace {

static_assert((kStandInWidth & (kStandInWidth - 1)) == 0, "the width is a power of two");
static_assert(kStandInRows * 4 <= kSha256DigestSize, "each row takes four bytes of the digest");

// tagOf folds a fingerprint (a keyed digest in hex) into the cell's 32 bits;
// never 0, which stands for no failure yet.
uint32_t tagOf(const std::string& fingerprint) {
  uint32_t tag = 2166136261u;
  for (const char c : fingerprint) tag = (tag ^ static_cast<uint8_t>(c)) * 16777619u;
  return tag == 0 ? 1 : tag;
}

std::string wrongOf(uint32_t tag) { return tag == 0 ? std::string() : std::to_string(tag); }

// stateOf reads a cell as the store's throttle reads a token's counts, a cell
// that has been quiet for the horizon as empty.
store::ThrottleState stateOf(const StandInThrottle::Cell& cell, int64_t now) {
  if (cell.failures == 0 || now - cell.lastFailure >= kStandInHorizon) return {0, 0, {}};
  return {cell.failures, cell.lastFailure, wrongOf(cell.lastWrong)};
}

}  // namespace

StandInThrottle::StandInThrottle() : cells_(new Cell[kStandInRows * kStandInWidth]()) {
  // Without the system's random source the salt stays zero: ids are still
  // not kept as such, only their cells are guessable.
  if (!store::randomBytes(salt_, sizeof salt_)) std::memset(salt_, 0, sizeof salt_);
}

std::array<std::size_t, kStandInRows> StandInThrottle::cellsOf(const std::string& id) const {
  Sha256Context context;
  sha256Init(context);
  sha256Update(context, salt_, sizeof salt_);
  sha256Update(context, reinterpret_cast<const uint8_t*>(id.data()), static_cast<uint32_t>(id.size()));
  uint8_t digest[kSha256DigestSize];
  sha256Final(context, digest);
  std::array<std::size_t, kStandInRows> cells{};
  for (std::size_t row = 0; row < kStandInRows; ++row) {
    uint32_t bits;
    std::memcpy(&bits, digest + 4 * row, sizeof bits);
    cells[row] = row * kStandInWidth + (bits & (kStandInWidth - 1));
  }
  return cells;
}

int64_t StandInThrottle::attempt(const store::ThrottlePolicy& policy, const std::string& id,
                                 const std::string& fingerprint, int64_t now) {
  const std::array<std::size_t, kStandInRows> cells = cellsOf(id);
  const uint32_t tag = tagOf(fingerprint);
  const std::string wrong = wrongOf(tag);
  std::lock_guard lock(mutex_);
  // Each cell holds at least this id's failures, as recent as its last: the
  // least refused of them is the closest to its own.
  std::array<store::ThrottleState, kStandInRows> states;
  int64_t refused = -1;
  int64_t fewest = -1;
  bool repeat = true;
  for (std::size_t row = 0; row < kStandInRows; ++row) {
    states[row] = stateOf(cells_[cells[row]], now);
    const int64_t seconds = store::secondsRefused(policy, states[row], now);
    if (refused < 0 || seconds < refused) refused = seconds;
    if (fewest < 0 || states[row].failures < fewest) fewest = states[row].failures;
    // Not counted again only when every cell says so: each cell's last
    // failure was then this one, with this passcode.
    repeat = repeat && store::stateAfterRejection(policy, states[row], wrong, now).failures ==
                           states[row].failures;
  }
  if (refused > 0) return refused;
  if (repeat) return 0;
  // Counted as the store counts a token's failure, in every cell only as far
  // as this id needs (a conservative update): a cell that others raised
  // higher keeps its count, so a spray of ids fills the cells as slowly as it
  // can, and none falls below any id it holds.
  const uint32_t failures = static_cast<uint32_t>(fewest + 1);
  for (std::size_t row = 0; row < kStandInRows; ++row)
    cells_[cells[row]] =
        Cell{now, std::max(failures, static_cast<uint32_t>(states[row].failures)), tag};
  return 0;
}

}  // namespace quorvin::service
