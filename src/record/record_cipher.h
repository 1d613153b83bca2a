// The record cipher: a 64-bit block cipher of the TEA family (16 rounds, three
// added terms per half-round) under a 128-bit key, in CBC mode with the IV in
// front as a block of its own and a padding block at the end. The round
// function and key schedule are fixed by the stored records; they are not the
// published TEA or XTEA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin {

// The record key as four words, k[0] from key bytes 0..3 read big-endian.
struct RecordKey {
  uint32_t words[4];
};

inline constexpr std::size_t kCipherBlockSize = 8;
inline constexpr uint32_t kCipherDelta = 0x9E3779B9;
inline constexpr int kCipherRounds = 16;

// encryptBlock encrypts the block (|y|, |z|) in place under |key|.
void encryptBlock(const RecordKey& key, uint32_t& y, uint32_t& z);

// decryptBlock undoes encryptBlock in place.
void decryptBlock(const RecordKey& key, uint32_t& y, uint32_t& z);

// ivValueOf returns the IV value for a clock reading: the first output of the
// linear congruential generator (214013, 2531011) seeded with the reading's
// low 32 bits, 0..32767.
uint32_t ivValueOf(uint32_t clockSeconds);

// cipherTextSize returns 8 * floor(length / 8) + 16.
constexpr int32_t cipherTextSize(int32_t length) { return length / 8 * 8 + 16; }

// encryptChain encrypts |length| bytes of |plaintext| into |out| (room for
// cipherTextSize(length)) with the IV taken from |clockSeconds| and returns
// the number of bytes written.
int32_t encryptChain(const RecordKey& key, uint32_t clockSeconds, const uint8_t* plaintext,
                     int32_t length, uint8_t* out);

// decryptPaddingBlock writes the decrypted last whole block of the first
// |length| bytes of |ciphertext| (at least two blocks) into |padding|.
void decryptPaddingBlock(const RecordKey& key, const uint8_t* ciphertext, int32_t length,
                         uint8_t padding[kCipherBlockSize]);

// decryptChain decrypts the whole blocks of |length| bytes of |ciphertext| and
// returns the plaintext length L taken from the padding block. It copies the
// first L bytes into |dst|, but never more than |capacity| and none when L is 0
// or less. Fewer than two blocks give 0.
int32_t decryptChain(const RecordKey& key, const uint8_t* ciphertext, int32_t length,
                     uint8_t* dst, int32_t capacity);

}  // namespace quorvin
