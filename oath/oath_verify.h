// The verification of a typed code against an OATH record: which code the
// token shows now (TOTP) or next (HOTP), within the window the caller
// allows, and the record to write back when it is accepted.
//
// TOTP: the steps within |totpWindow| of the clock's step moved by the
// drift are tried; a code of a step at or before the last accepted one is a
// replay; an accepted code sets the step floor and the drift to its step.
// HOTP: the counters from the record's counter to |hotpLookAhead| past it
// are tried; an accepted code moves the counter past it; a code of one of
// the |hotpLookAhead| counters behind is a replay, any other code rejected.
#pragma once

#include <cstdint>
#include <string_view>

#include "oath/oath_record.h"

namespace quorvin::oath {

enum class OathVerdict { kAccepted, kRejected, kReplay };

inline constexpr int32_t kDefaultTotpWindow = 1;
inline constexpr int32_t kDefaultHotpLookAhead = 10;
// Bounds of the windows a caller may ask for: each tried code is one HMAC.
inline constexpr int32_t kMaxTotpWindow = 1440;
inline constexpr int32_t kMaxHotpLookAhead = 1000;

struct OathWindow {
  int32_t totpWindow = kDefaultTotpWindow;      // steps either side
  int32_t hotpLookAhead = kDefaultHotpLookAhead; // counters ahead
};

struct OathOutcome {
  OathVerdict verdict = OathVerdict::kRejected;
  // On kAccepted the record to seal and write back; otherwise the record as
  // it was.
  OathRecord record;
};

// verifyOathCode checks |typed| against |record| at |clockSeconds|. A code
// of another length than the token's digits, anything but ASCII digits, a
// record that is not well formed, a window outside its bounds or a clock
// before the epoch are rejected without a search. Every candidate in the
// window is computed and compared in constant time, so the time taken does
// not tell which one matched.
OathOutcome verifyOathCode(const OathRecord& record, std::string_view typed, int64_t clockSeconds,
                           const OathWindow& window);

// The widest search of a resynchronisation: a day of 30-second steps either
// side, or as many counters ahead.
inline constexpr int32_t kMaxResyncWindow = 2880;

// resynchronizeOath finds two codes typed one after the other, |first| then
// |second|, as the codes of consecutive steps (TOTP, both within
// |searchWindow| steps either side of the clock's step, whatever the drift)
// or counters (HOTP, both from the counter to |searchWindow| past it): the
// way back for a
// token whose clock or counter ran beyond the login window. Accepted, the
// record is moved to the second code (its step the floor and the drift to
// it; the counter past it). A pair whose first code is at or before the
// floor is a replay. Where several pairs match, the one nearest the clock's
// step or the counter is taken. Shapes and bounds are checked as
// verifyOathCode checks them.
OathOutcome resynchronizeOath(const OathRecord& record, std::string_view first, std::string_view second,
                              int64_t clockSeconds, int32_t searchWindow);

}  // namespace quorvin::oath
