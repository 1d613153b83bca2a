#include "src/api/window_search.h"

#include <bit>
#include <cstring>

#include "src/passcode/passcode_generator.h"

namespace quorvin {

namespace {

// 1 when |value| < |bound|, else 0, for any 32-bit value, without a branch.
inline uint32_t below(uint32_t value, uint32_t bound) {
  return static_cast<uint32_t>((uint64_t{value} - bound) >> 63);
}

// The value of the lowercase hexadecimal digit |c|; clears |valid| when |c| is
// none. Without a branch on the character, so a hashed passcode costs the same
// whichever digits and letters it holds.
inline uint32_t lowerHexValue(char c, uint32_t& valid) {
  const uint32_t u = static_cast<uint8_t>(c);
  const uint32_t isDigit = below(u - '0', 10);
  const uint32_t isLetter = below(u - 'a', 6);
  valid &= isDigit | isLetter;
  return ((u - '0') & (0u - isDigit)) | ((u - 'a' + 10) & (0u - isLetter));
}

// The first of |count| lanes whose candidate equals |submitted|, or |count|.
// Every lane is compared whatever the contents, word by word.
std::size_t firstMatchingLane(const CandidateBatch& batch, std::size_t count,
                              const SubmittedPasscode& submitted, bool hashed) {
  uint64_t matches = 0;
  for (std::size_t lane = 0; lane < count; ++lane) {
    uint64_t difference;
    if (hashed) {
      uint64_t candidate[2], wanted[2];
      std::memcpy(candidate, batch.hashes[lane], sizeof candidate);
      std::memcpy(wanted, submitted.hash, sizeof wanted);
      difference = (candidate[0] ^ wanted[0]) | (candidate[1] ^ wanted[1]);
    } else {
      difference = batch.codes[lane] ^ submitted.code;
    }
    matches |= uint64_t{difference == 0} << lane;
  }
  return matches == 0 ? count : static_cast<std::size_t>(std::countr_zero(matches));
}

}  // namespace

static_assert(kMaxBatchLanes <= 64, "firstMatchingLane keeps one bit a lane");

int32_t searchOffsetCount(int32_t window) { return window < 0 ? 1 : 1 + 2 * (window + 1); }

int32_t searchOffsetAt(int32_t position, int32_t drift) {
  if (position == 0) return 0;
  const int32_t k = (position - 1) / 2;
  return (position - 1) % 2 == 0 ? addWrapping(drift, -k) : addWrapping(drift, k);
}

SubmittedPasscode parseSubmittedPasscode(const char* passcode, bool hashed) {
  SubmittedPasscode s{};
  const std::size_t expected = hashed ? kHashedPasscodeDigits : kPasscodeDigits;
  // Reads stop at the NUL: the caller's text may be shorter than expected.
  std::size_t length = 0;
  while (length <= expected && passcode[length] != '\0') ++length;
  if (length != expected) return s;
  if (hashed) {
    uint32_t valid = 1;
    for (std::size_t i = 0; i < 16; ++i) {
      const uint32_t high = lowerHexValue(passcode[2 * i], valid);
      s.hash[i] = static_cast<uint8_t>(high << 4 | lowerHexValue(passcode[2 * i + 1], valid));
    }
    if (valid == 0) return SubmittedPasscode{};
  } else {
    for (std::size_t i = 0; i < expected; ++i) {
      if (passcode[i] < '0' || passcode[i] > '9') return s;
      s.code = s.code * 10 + static_cast<uint32_t>(passcode[i] - '0');
    }
  }
  s.wellFormed = true;
  return s;
}

WindowMatch searchWindow(const CandidateKernel& kernel, const uint8_t seed[kSeedSize],
                         const SubmittedPasscode& submitted, bool hashed, int32_t timeStep,
                         int32_t drift, int32_t window, CandidateBatch& batch) {
  const int32_t positions = searchOffsetCount(window);
  int32_t offsets[kMaxBatchLanes];
  int32_t counters[kMaxBatchLanes];
  int32_t position = 0;
  while (position < positions) {
    const std::size_t lanes = position == 0 ? 1 : kernel.width;
    std::size_t count = 0;
    for (; position < positions && count < lanes; ++position) {
      const int32_t offset = searchOffsetAt(position, drift);
      // Position 2 repeats the drift of position 1; offset 0 went first.
      if (position > 0 && (offset == 0 || position == 2)) continue;
      const int32_t counter = addWrapping(timeStep, offset);
      if (counter < 0) continue;
      offsets[count] = offset;
      counters[count] = counter;
      ++count;
    }
    if (count == 0) continue;
    kernel.compute(batch, seed, counters, count, hashed);
    const std::size_t lane = firstMatchingLane(batch, count, submitted, hashed);
    if (lane < count) return WindowMatch{true, offsets[lane]};
  }
  return WindowMatch{false, 0};
}

}  // namespace quorvin
