#include "src/record/record_envelope.h"

#include <cstring>

#include "src/primitives/base64.h"
#include "src/primitives/secure.h"
#include "src/primitives/sha256.h"

namespace quorvin {

static_assert(base64DecodedSize(kRecordTextLength) == kRecordDecodeBufferSize);
static_assert(cipherTextSize(kRecordPlaintextSize) == kRecordCiphertextSize);

namespace {

// The plaintext of the padding block of a whole number of blocks.
constexpr uint8_t kWholePadding[kCipherBlockSize] = {0, 0, 0, 0, 0, 0, 0, 8};

}  // namespace

RecordStatus openRecord(const RecordKey& key, const char* recordText,
                        uint8_t plaintext[kRecordPlaintextSize], TokenRecord& record) {
  struct Working {
    uint8_t decoded[kRecordDecodeBufferSize];
    uint8_t digest[kSha256DigestSize];
    uint8_t padding[kCipherBlockSize];
    Sha256Context sha;
  } w;
  ScopedWipe<Working> wipe(w);

  std::memset(w.decoded, 0, sizeof w.decoded);
  base64Decode(recordText, kRecordTextLength, w.decoded);
  sha256Init(w.sha);
  sha256Update(w.sha, w.decoded, kRecordCiphertextSize);
  sha256Final(w.sha, w.digest);
  if (!constantTimeEqual(w.digest, w.decoded + kRecordDigestOffset, kSha256DigestSize))
    return RecordStatus::kDamaged;

  decryptPaddingBlock(key, w.decoded, kRecordCiphertextSize, w.padding);
  if (!constantTimeEqual(w.padding, kWholePadding, kCipherBlockSize)) return RecordStatus::kDamaged;

  decryptChain(key, w.decoded, kRecordCiphertextSize, plaintext, kRecordPlaintextSize);
  record = readTokenRecord(plaintext);
  return RecordStatus::kOpened;
}

int32_t sealRecord(const RecordKey& key, int64_t clockSeconds,
                   uint8_t plaintext[kRecordPlaintextSize], char* out, const TokenRecord& record) {
  struct Working {
    uint8_t sealed[kSealedRecordSize];
    Sha256Context sha;
  } w;
  ScopedWipe<Working> wipe(w);

  writeTokenRecord(record, plaintext);
  encryptChain(key, static_cast<uint32_t>(clockSeconds), plaintext, kRecordPlaintextSize, w.sealed);
  sha256Init(w.sha);
  sha256Update(w.sha, w.sealed, kRecordCiphertextSize);
  sha256Final(w.sha, w.sealed + kRecordDigestOffset);
  base64Encode(w.sealed, kSealedRecordSize, out);
  out[kRecordTextLength] = '\0';
  return static_cast<int32_t>(kRecordTextLength);
}

}  // namespace quorvin
