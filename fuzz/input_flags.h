// The flag byte of each fuzz target's input. The targets read it and the seed
// corpus generator writes it, so both take the bits from here.
#pragma once

#include <cstdint>

namespace quorvin::fuzz {

// Target (a): the verification exports.
namespace exports_flags {
inline constexpr uint8_t kResync = 1, kRealExport = 2, kNoKey = 4, kNullRecord = 8, kNullPasscode = 16,
                         kNullOut = 32, kAliased = 64;
}  // namespace exports_flags

// Target (b): opening a record. Bits 0-1 choose the key.
namespace open_record_flags {
inline constexpr uint8_t kFuzzKey = 0, kZeroKey = 1, kGivenKey = 2, kKeyMask = 3;
inline constexpr uint8_t kRewriteTail = 4, kChangeCharacter = 8;
}  // namespace open_record_flags

// Target (c): verifying records sealed by the harness. Bits 2-3 say where the
// passcode comes from.
namespace sealed_verify_flags {
inline constexpr uint8_t kResync = 1, kHashed = 2;
inline constexpr uint8_t kLiteral = 0, kOfTimeStep = 4, kOfDrift = 8, kOtherForm = 12, kSourceMask = 12;
inline constexpr uint8_t kDriftNearZeroCounter = 16, kRecentMatch = 32, kClock32 = 64, kUpperCase = 128;
}  // namespace sealed_verify_flags

// The OATH record target: bit 0 takes the rest of the input as a record
// text; otherwise the harness seals a plaintext of the input's and verifies
// a code. Bit 1 changes one character of the sealed text, bit 2 types the
// code of the step or counter the input names rather than the literal code,
// bit 3 resynchronises with that code and the next (the TOTP window as the
// search).
namespace oath_record_flags {
inline constexpr uint8_t kRawText = 1, kChangeCharacter = 2, kCodeOfInput = 4, kResync = 8;
}  // namespace oath_record_flags

}  // namespace quorvin::fuzz
