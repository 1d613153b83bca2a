#include "store/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

#include "src/primitives/secure.h"

namespace quorvin::store {

bool randomBytes(uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = getrandom(out + filled, size - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      secureWipe(out, filled);
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace quorvin::store
