// The record of a standard OATH token: what its verification needs (kind,
// parameters, secret) and what it keeps between logins (the HOTP counter, the
// TOTP step floor and drift), as one fixed-size plaintext of its own format
// with a version. oath_record_envelope.h seals it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oath/oath_parameters.h"

namespace quorvin::oath {

inline constexpr uint8_t kOathRecordVersion = 1;
// The plaintext: version, kind, algorithm, digits (one byte each), period
// (u32), secret size (u8), the secret zero-padded to 64 bytes, the HOTP
// counter (u64), the last accepted TOTP step (i64, -1 for none) and the
// drift in steps (i32); big-endian. Every record has the same size, so a
// sealed record does not tell the size of its secret.
inline constexpr std::size_t kOathPlaintextSize = 4 + 4 + 1 + kMaxSecretSize + 8 + 8 + 4;
inline constexpr int64_t kNoStep = -1;

struct OathRecord {
  OathKind kind = OathKind::kTotp;
  OathParameters parameters;
  uint8_t secret[kMaxSecretSize] = {};
  uint8_t secretSize = 0;
  uint64_t counter = 0;       // HOTP: the counter of the next code expected
  int64_t lastStep = kNoStep; // TOTP: the step of the last accepted code
  int32_t drift = 0;          // TOTP: steps the token runs ahead (+) or behind (-)

  // The secret goes with the record, copies included.
  ~OathRecord();
};

// True when |record| is one the format can hold: a valid kind and parameters,
// a secret of kMinSecretSize to kMaxSecretSize bytes with nothing past its
// size, and only its own kind's state (a TOTP token has no counter, an HOTP
// token no step and no drift).
bool wellFormed(const OathRecord& record);

// writeOathPlaintext lays |record| out; false (|out| zeroed) when it is not
// well formed.
bool writeOathPlaintext(const OathRecord& record, uint8_t out[kOathPlaintextSize]);

// readOathPlaintext is its inverse: false, |record| untouched, for another
// version or any plaintext that is not a well-formed record's.
bool readOathPlaintext(const uint8_t in[kOathPlaintextSize], OathRecord& record);

}  // namespace quorvin::oath
