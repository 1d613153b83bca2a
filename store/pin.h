// Token PINs: something the holder knows, typed before the passcode. The
// store keeps only an Argon2id hash of a PIN (in the PHC text form, which
// carries its own salt and parameters), inside the row's keyed binding, so a
// store writer without the record key can neither set nor clear one.
//
// The hash is what makes a stolen store slow to search: each guess costs one
// Argon2id computation of kPinMemoryKiB memory and kPinPasses passes. It is
// also what every login of a token with a PIN pays, so the parameters are
// those a verification service can afford per login: about 25 ms of one
// core (bench/pin_bench.cpp; figures in bench/README.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvin::store {

inline constexpr uint32_t kPinMemoryKiB = 19 * 1024;  // 19 MiB
inline constexpr uint32_t kPinPasses = 2;
inline constexpr uint32_t kPinLanes = 1;
inline constexpr std::size_t kPinSaltBytes = 16;
inline constexpr std::size_t kPinHashBytes = 32;
// A PIN is typed, and travels inside a RADIUS User-Password (at most 128
// bytes with the passcode): anything longer is no PIN.
inline constexpr std::size_t kPinLongest = 64;

// What a deployment asks of PINs: set by `quorvin pin set` (length and
// alphabet) and by the tool and the service at login (required).
struct PinPolicy {
  std::size_t shortest = 4;
  bool digitsOnly = true;
  // A token without a PIN cannot log in (event reason "no PIN set").
  bool required = false;
};

// pinPolicyProblem returns why |pin| does not meet |policy| (never quoting
// it), or "" when it does. Control characters are never part of a PIN.
std::string pinPolicyProblem(const PinPolicy& policy, std::string_view pin);

// hashPin writes to |encoded| the Argon2id hash of |pin| under a fresh random
// salt, in PHC text form. Returns false (|encoded| empty) when no random salt
// or no memory was to be had.
bool hashPin(std::string_view pin, std::string& encoded);

// pinMatches computes the Argon2id hash of |pin| with the salt and
// parameters of |encoded| and compares it in constant time. With an empty
// |encoded| (a token without a PIN) it computes the hash of |pin| against a
// stand-in of this process's own with the parameters above, so that a token
// without a PIN costs a login what one with a PIN does, and returns false.
// A hash that does not read as Argon2id fails closed: false.
bool pinMatches(const std::string& encoded, std::string_view pin);

// What checking a typed PIN against a hash yields: whether it matched, and
// the PHC text of the typed PIN under the hash's own salt and parameters.
// Two attempts that typed the same PIN have the same |typed|, two that typed
// different PINs different ones, so a login can tell the exact repeat of an
// attempt from a new guess; and whoever holds a |typed| (or anything keyed
// from it) still pays one Argon2id computation per guess to learn the PIN,
// as for the stored hash. Empty when |encoded| is not of this store's
// parameters (checked by libargon2 alone then): such an attempt is no one's
// repeat. Wiped when it goes.
struct PinCheckResult {
  bool matched = false;
  std::string typed;
  PinCheckResult() = default;
  PinCheckResult(const PinCheckResult&) = default;
  PinCheckResult& operator=(const PinCheckResult&) = default;
  ~PinCheckResult();
};

// checkPin is pinMatches with the typed PIN's hash as well.
PinCheckResult checkPin(const std::string& encoded, std::string_view pin);

}  // namespace quorvin::store
