// The record cipher's decryption of many independent blocks at once, with
// AVX2. Runs only where usableCpuFeatures().avx2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/record/record_cipher.h"

namespace quorvin {

// decryptBlocksAvx2 decrypts the |count| blocks (|y|[i], |z|[i]) in place, as
// decryptBlock does each.
void decryptBlocksAvx2(const RecordKey& key, uint32_t* y, uint32_t* z, std::size_t count);

}  // namespace quorvin
