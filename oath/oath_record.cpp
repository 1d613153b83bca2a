#include "oath/oath_record.h"

#include <cstring>

#include "src/primitives/bigendian.h"
#include "src/primitives/secure.h"

namespace quorvin::oath {
namespace {

constexpr std::size_t kVersionAt = 0, kKindAt = 1, kAlgorithmAt = 2, kDigitsAt = 3, kPeriodAt = 4,
                      kSecretSizeAt = 8, kSecretAt = 9, kCounterAt = kSecretAt + kMaxSecretSize,
                      kLastStepAt = kCounterAt + 8, kDriftAt = kLastStepAt + 8;
static_assert(kDriftAt + 4 == kOathPlaintextSize);

}  // namespace

OathRecord::~OathRecord() { secureWipe(secret, sizeof secret); }

bool wellFormed(const OathRecord& record) {
  if (!validKind(record.kind) || !validParameters(record.parameters)) return false;
  if (record.secretSize < kMinSecretSize || record.secretSize > kMaxSecretSize) return false;
  for (std::size_t i = record.secretSize; i < kMaxSecretSize; ++i)
    if (record.secret[i] != 0) return false;
  if (record.kind == OathKind::kTotp) return record.counter == 0 && record.lastStep >= kNoStep;
  return record.lastStep == kNoStep && record.drift == 0;
}

bool writeOathPlaintext(const OathRecord& record, uint8_t out[kOathPlaintextSize]) {
  std::memset(out, 0, kOathPlaintextSize);
  if (!wellFormed(record)) return false;
  out[kVersionAt] = kOathRecordVersion;
  out[kKindAt] = static_cast<uint8_t>(record.kind);
  out[kAlgorithmAt] = static_cast<uint8_t>(record.parameters.algorithm);
  out[kDigitsAt] = static_cast<uint8_t>(record.parameters.digits);
  putU32BE(out + kPeriodAt, static_cast<uint32_t>(record.parameters.period));
  out[kSecretSizeAt] = record.secretSize;
  std::memcpy(out + kSecretAt, record.secret, kMaxSecretSize);
  putU64BE(out + kCounterAt, record.counter);
  putU64BE(out + kLastStepAt, static_cast<uint64_t>(record.lastStep));
  putU32BE(out + kDriftAt, static_cast<uint32_t>(record.drift));
  return true;
}

bool readOathPlaintext(const uint8_t in[kOathPlaintextSize], OathRecord& record) {
  if (in[kVersionAt] != kOathRecordVersion) return false;
  const uint32_t period = getU32BE(in, kPeriodAt);
  if (period > static_cast<uint32_t>(kMaxPeriod)) return false;
  OathRecord read;
  read.kind = static_cast<OathKind>(in[kKindAt]);
  read.parameters.algorithm = static_cast<OathAlgorithm>(in[kAlgorithmAt]);
  read.parameters.digits = in[kDigitsAt];
  read.parameters.period = static_cast<int32_t>(period);
  read.secretSize = in[kSecretSizeAt];
  std::memcpy(read.secret, in + kSecretAt, kMaxSecretSize);
  read.counter = getU64BE(in, kCounterAt);
  read.lastStep = static_cast<int64_t>(getU64BE(in, kLastStepAt));
  read.drift = static_cast<int32_t>(getU32BE(in, kDriftAt));
  if (!wellFormed(read)) return false;
  record = read;
  return true;
}

}  // namespace quorvin::oath
