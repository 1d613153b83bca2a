// The record envelope: record text (408 Base64 characters) <-> sealed record
// (272-byte record ciphertext and its SHA-256) <-> record plaintext.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/record/record_cipher.h"
#include "src/record/token_record.h"

namespace quorvin {

inline constexpr std::size_t kRecordTextLength = 408;
inline constexpr std::size_t kRecordTextSize = 409;  // with its NUL
inline constexpr std::size_t kSealedRecordSize = 304;
inline constexpr std::size_t kRecordCiphertextSize = 272;
inline constexpr std::size_t kRecordDigestOffset = 272;
inline constexpr std::size_t kRecordDecodeBufferSize = 306;  // base64DecodedSize(408)

enum class RecordStatus { kOpened, kDamaged };

// openRecord decodes the first 408 characters of |recordText|, checks the
// record digest, then that the padding block decrypts to seven zero bytes and
// the value 8 (which a record sealed under another key fails but for chance),
// and decrypts into |plaintext| and |record|. On kDamaged neither is written.
RecordStatus openRecord(const RecordKey& key, const char* recordText,
                        uint8_t plaintext[kRecordPlaintextSize], TokenRecord& record);

// sealRecord writes |record| into |plaintext|, encrypts it with the IV of
// |clockSeconds| (its low 32 bits), appends the digest and writes the record
// text and a NUL into |out| (room for 409 bytes). Returns 408.
int32_t sealRecord(const RecordKey& key, int64_t clockSeconds,
                   uint8_t plaintext[kRecordPlaintextSize], char* out, const TokenRecord& record);

}  // namespace quorvin
