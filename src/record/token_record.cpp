#include "src/record/token_record.h"

#include "src/primitives/bigendian.h"

namespace quorvin {

TokenRecord readTokenRecord(const uint8_t plaintext[kRecordPlaintextSize]) {
  TokenRecord r;
  r.opaque8 = getU64BE(plaintext, field::kOpaque8);
  r.opaque16 = plaintext[field::kOpaque16];
  r.opaque17 = getU64BE(plaintext, field::kOpaque17);
  r.opaque57 = getU64BE(plaintext, field::kOpaque57);
  r.opaque65 = getU64BE(plaintext, field::kOpaque65);
  r.opaque73 = getU64BE(plaintext, field::kOpaque73);
  r.opaque81 = plaintext[field::kOpaque81];
  r.drift = static_cast<int32_t>(getU32BE(plaintext, field::kDrift));
  r.lastMatchTime = static_cast<int64_t>(getU64BE(plaintext, field::kLastMatchTime));
  r.acceptCount = getU64BE(plaintext, field::kAcceptCount);
  r.lastAcceptTime = static_cast<int64_t>(getU64BE(plaintext, field::kLastAcceptTime));
  r.rejectCount = getU64BE(plaintext, field::kRejectCount);
  r.lastRejectTime = static_cast<int64_t>(getU64BE(plaintext, field::kLastRejectTime));
  r.opaque126 = getU64BE(plaintext, field::kOpaque126);
  r.opaque134 = getU64BE(plaintext, field::kOpaque134);
  r.opaque142 = getU64BE(plaintext, field::kOpaque142);
  r.opaque150 = getU64BE(plaintext, field::kOpaque150);
  r.opaque158 = getU32BE(plaintext, field::kOpaque158);
  return r;
}

void writeTokenRecord(const TokenRecord& r, uint8_t plaintext[kRecordPlaintextSize]) {
  putU64BE(plaintext + field::kOpaque8, r.opaque8);
  putU64BE(plaintext + field::kOpaque17, r.opaque17);
  putU64BE(plaintext + field::kOpaque57, r.opaque57);
  putU64BE(plaintext + field::kOpaque65, r.opaque65);
  putU64BE(plaintext + field::kOpaque73, r.opaque73);
  putU32BE(plaintext + field::kDrift, static_cast<uint32_t>(r.drift));
  putU64BE(plaintext + field::kLastMatchTime, static_cast<uint64_t>(r.lastMatchTime));
  putU64BE(plaintext + field::kAcceptCount, r.acceptCount);
  putU64BE(plaintext + field::kLastAcceptTime, static_cast<uint64_t>(r.lastAcceptTime));
  putU64BE(plaintext + field::kRejectCount, r.rejectCount);
  putU64BE(plaintext + field::kLastRejectTime, static_cast<uint64_t>(r.lastRejectTime));
  putU64BE(plaintext + field::kOpaque126, r.opaque126);
  putU64BE(plaintext + field::kOpaque134, r.opaque134);
  putU64BE(plaintext + field::kOpaque142, r.opaque142);
  putU64BE(plaintext + field::kOpaque150, r.opaque150);
  putU32BE(plaintext + field::kOpaque158, r.opaque158);
}

}  // namespace quorvin
