// The 256-byte record plaintext and the in-memory form of its numeric fields.
// Every multi-byte integer is big-endian; times are seconds since the epoch,
// drift is in time steps (minutes). Bytes that are not fields of TokenRecord
// (0..7, 16, the seed at 25..56, 81, 162..255) are never written back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin {

inline constexpr std::size_t kRecordPlaintextSize = 256;
inline constexpr std::size_t kSeedOffset = 25;
inline constexpr std::size_t kRecordSeedSize = 32;

// Field offsets inside the record plaintext.
namespace field {
inline constexpr int32_t kOpaque8 = 8;
inline constexpr int32_t kOpaque16 = 16;
inline constexpr int32_t kOpaque17 = 17;
inline constexpr int32_t kOpaque57 = 57;
inline constexpr int32_t kOpaque65 = 65;
inline constexpr int32_t kOpaque73 = 73;
inline constexpr int32_t kOpaque81 = 81;
inline constexpr int32_t kDrift = 82;
inline constexpr int32_t kLastMatchTime = 86;
inline constexpr int32_t kAcceptCount = 94;
inline constexpr int32_t kLastAcceptTime = 102;
inline constexpr int32_t kRejectCount = 110;
inline constexpr int32_t kLastRejectTime = 118;
inline constexpr int32_t kOpaque126 = 126;
inline constexpr int32_t kOpaque134 = 134;
inline constexpr int32_t kOpaque142 = 142;
inline constexpr int32_t kOpaque150 = 150;
inline constexpr int32_t kOpaque158 = 158;
}  // namespace field

struct TokenRecord {
  uint64_t opaque8;
  uint8_t opaque16;
  uint64_t opaque17;
  uint64_t opaque57;
  uint64_t opaque65;
  uint64_t opaque73;
  uint8_t opaque81;
  int32_t drift;           // time steps
  int64_t lastMatchTime;   // seconds
  uint64_t acceptCount;
  int64_t lastAcceptTime;  // seconds
  uint64_t rejectCount;
  int64_t lastRejectTime;  // seconds
  uint64_t opaque126;
  uint64_t opaque134;
  uint64_t opaque142;
  uint64_t opaque150;
  uint32_t opaque158;
};

// readTokenRecord returns the fields of |plaintext|.
TokenRecord readTokenRecord(const uint8_t plaintext[kRecordPlaintextSize]);

// writeTokenRecord writes the sixteen 32- and 64-bit members of |record| into
// |plaintext| and nothing else.
void writeTokenRecord(const TokenRecord& record, uint8_t plaintext[kRecordPlaintextSize]);

}  // namespace quorvin
