// The state of the next-passcode dialogue. A login whose passcode lies beyond
// the login window but inside the resynchronisation window does not move the
// token's drift on its own: one day of candidates makes a lucky guess too
// likely. The service answers with this state instead, and only the token's
// next passcode (that of the time step right after the one matched), sent
// back with the state, resynchronises the token and logs in.
//
// The state is 96 lowercase hexadecimal digits: the token time step matched
// and the time the state expires (each eight bytes, big-endian, signed), then
// an HMAC-SHA-256, under a key derived from the record key and the token id,
// of the step, the expiry and the binding of the token's row as the first
// half stored it (row_binding.h), and of whether the first half's PIN was
// right. The step is no secret (events record drifts too); the MAC makes the
// state the service's own and the token's alone.
//
// The dialogue is offered whatever the first half's PIN gave, in the same
// time, with a state of the same form: only the MAC, which the holder cannot
// check without the record key, carries the PIN's verdict, sealed. So a
// guesser holding one stale passcode learns nothing of the PIN from the
// offer; the PIN is judged when the second half completes the dialogue,
// which then logs in only when both the PIN and the next passcode were
// right, and counts a failure otherwise.
//
// Single use rests on the row binding, not on a record of states handed
// out: every write to a token's row reseals its record or changes its
// security columns, so its binding changes, and a state made before the
// write no longer checks. The second half always writes the row (an
// acceptance moves the floor; a failure is counted in the record and the
// throttle), so a state is spent by its first use whatever came of it, by
// any service on the same store, and so is the state of a dialogue that any
// other attempt on the token overtook. Nothing is kept in memory, so two
// services on one database need nothing from each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/record/record_cipher.h"

namespace quorvin::store {

inline constexpr std::size_t kNextPasscodeStateBytes = 8 + 8 + 32;
inline constexpr std::size_t kNextPasscodeStateLength = 2 * kNextPasscodeStateBytes;
// How long the holder has to read and type the next passcode, in seconds:
// the next time step's passcode shows at most a minute after the first.
inline constexpr int64_t kNextPasscodeStateSeconds = 120;

struct NextPasscodeState {
  int64_t step = 0;     // the token time step the first passcode matched
  int64_t expires = 0;  // epoch seconds; the state is void from then on
  uint8_t mac[32] = {};
};

// makeNextPasscodeState returns the state text for |token|, matched at token
// time step |step|, expiring at |expires|, for the row whose binding is
// |rowBinding|, whose login's PIN was right (|pinRight|) or not.
std::string makeNextPasscodeState(const RecordKey& key, const std::string& token, int64_t step,
                                  int64_t expires, std::string_view rowBinding,
                                  bool pinRight = true);

// parseNextPasscodeState reads |text| (outside input, any bytes) into
// |state|: false unless it is exactly kNextPasscodeStateLength lowercase
// hexadecimal digits. Checks nothing else.
bool parseNextPasscodeState(std::string_view text, NextPasscodeState& state);

enum class StateCheck {
  kInvalid,       // not a state of this token's row as it is
  kHolds,         // made for a login whose PIN was right (or not in play)
  kHoldsWrongPin  // made for a login whose PIN was not right
};

// checkNextPasscodeState checks in constant time whether |state|'s MAC is
// that of its step and expiry for |token| and the row whose binding is
// |rowBinding|, and with which PIN verdict; both MACs are computed whatever
// the first gave. Does not look at the expiry.
StateCheck checkNextPasscodeState(const RecordKey& key, const std::string& token,
                                  const NextPasscodeState& state, std::string_view rowBinding);

// nextPasscodeStateHolds: checkNextPasscodeState is not kInvalid.
bool nextPasscodeStateHolds(const RecordKey& key, const std::string& token,
                            const NextPasscodeState& state, std::string_view rowBinding);

}  // namespace quorvin::store
