// The search of a verification: the candidates of the window in the search
// order, computed a kernel's width at a time, compared with the submitted
// passcode; the first match wins.
#pragma once

#include <cstdint>

#include "passcode/candidate_batch.h"
#include "passcode/candidate_kernel.h"

namespace quorvin {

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
