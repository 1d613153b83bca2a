#include "src/primitives/secure.h"

#include <cstring>

namespace quorvin {

void secureWipe(void* p, std::size_t size) {
  if (size == 0) return;
  std::memset(p, 0, size);
  // The empty asm takes the buffer as an input that may be read, so the stores
  // above are not dead and cannot be removed.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

bool constantTimeEqual(const void* a, const void* b, std::size_t size) {
  const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
  uint8_t difference = 0;
  for (std::size_t i = 0; i < size; ++i) difference = static_cast<uint8_t>(difference | (x[i] ^ y[i]));
  // Map 0 to 1 and 1..255 to 0 without a branch on the value.
  return static_cast<bool>((static_cast<uint32_t>(difference) - 1) >> 31);
}

}  // namespace quorvin
