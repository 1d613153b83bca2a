// The sealed form of an OATH record: the plaintext of oath_record.h encrypted
// and authenticated with AES-256-GCM under a key derived from the record key
// for this format alone, bound to the token it belongs to, as one line of
// text:
//
//   "oath1:" Base64(nonce (12 bytes) | ciphertext (kOathPlaintextSize) | tag (16))
//
// The format's version is in the prefix, in the plaintext and in the
// authenticated data, so a record of another version never opens as this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oath/oath_record.h"
#include "src/record/record_cipher.h"

namespace quorvin::oath {

inline constexpr char kOathRecordPrefix[] = "oath1:";
inline constexpr std::size_t kOathNonceSize = 12;
inline constexpr std::size_t kOathTagSize = 16;
inline constexpr std::size_t kOathSealedSize = kOathNonceSize + kOathPlaintextSize + kOathTagSize;
inline constexpr std::size_t kOathRecordTextLength =
    sizeof kOathRecordPrefix - 1 + (kOathSealedSize + 2) / 3 * 4;

enum class OathOpenStatus { kOpened, kDamaged };

// sealOathRecord seals |record| for the token |tokenId| with the given
// |nonce|, which must never repeat under one record key (sealOathRecordFresh
// draws it). Empty for a record that is not well formed.
std::string sealOathRecord(const RecordKey& key, std::string_view tokenId, const OathRecord& record,
                           const uint8_t nonce[kOathNonceSize]);

// sealOathPlaintext seals |plaintext| as it is, well formed or not: the
// layer under sealOathRecord, for the tests and the fuzz target, which must
// show that openOathRecord refuses what writeOathPlaintext never writes.
std::string sealOathPlaintext(const RecordKey& key, std::string_view tokenId,
                              const uint8_t plaintext[kOathPlaintextSize], const uint8_t nonce[kOathNonceSize]);

// sealOathRecordFresh is sealOathRecord with a nonce from the system's random
// generator; empty when it gives none.
std::string sealOathRecordFresh(const RecordKey& key, std::string_view tokenId, const OathRecord& record);

// openOathRecord opens |text| (exactly kOathRecordTextLength characters of
// canonical Base64 after the prefix) sealed for |tokenId| under |key|. On
// kDamaged, for any change to any character, another key, another token or a
// plaintext that is not a well-formed record, |record| is not written.
OathOpenStatus openOathRecord(const RecordKey& key, std::string_view tokenId, std::string_view text,
                              OathRecord& record);

}  // namespace quorvin::oath
