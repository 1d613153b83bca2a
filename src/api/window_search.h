// The search of a verification: the candidates of the window in the search
// order, computed a kernel's width at a time, compared with the submitted
// passcode; the first match wins.
#pragma once

#include <cstdint>

#include "src/passcode/candidate_batch.h"
#include "src/passcode/candidate_kernel.h"

namespace quorvin {

// Time steps, drifts and offsets add in 32 bits with wrap-around, as the
// record's signed 32-bit drift has always been added.
inline int32_t addWrapping(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// searchOffsetCount returns how many offsets the search order lists for
// |window|: 1 + 2 * (window + 1), or 1 for a negative window.
int32_t searchOffsetCount(int32_t window);

// searchOffsetAt returns the offset at |position| (0-based) of the search
// order: 0, drift, drift, drift - 1, drift + 1, ...
int32_t searchOffsetAt(int32_t position, int32_t drift);

// The submitted passcode in the form candidates are compared in. A text that
// cannot equal any candidate (not 8 digits, or not 32 lowercase hexadecimal
// digits in hashed form) is not well formed and matches nothing.
struct SubmittedPasscode {
  bool wellFormed;
  uint32_t code;     // the 8 digits' value
  uint8_t hash[16];  // the hashed form, decoded
};

// parseSubmittedPasscode reads |passcode| (NUL-terminated, any content) as the
// plain or, when |hashed|, the hashed form.
SubmittedPasscode parseSubmittedPasscode(const char* passcode, bool hashed);

struct WindowMatch {
  bool found;
  int32_t offset;
};

// searchWindow tries the offsets of the search order for |window| around
// |drift| (offset 0 first and alone, so that a login on time costs one
// candidate) with |kernel|, |kernel.width| candidates at a time, and returns
// the first whose candidate equals |submitted|. Offsets that come again in the
// order are not recomputed, and negative counters, which have no passcode, are
// skipped: neither changes which offset matches first. |batch| is the caller's
// working storage, wiped by the caller.
WindowMatch searchWindow(const CandidateKernel& kernel, const uint8_t seed[kSeedSize],
                         const SubmittedPasscode& submitted, bool hashed, int32_t timeStep,
                         int32_t drift, int32_t window, CandidateBatch& batch);

}  // namespace quorvin
