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

}  // namespace quorvin::store
