#include "store/known_row.h"

#include <algorithm>

namespace quorvin::store {

bool isOlderCopy(const KnownRow& known, int64_t generation, int64_t floor) {
  if (generation != known.generation) return generation < known.generation;
  return floor < known.floor;
}

void remember(KnownRow& known, int64_t generation, int64_t floor) {
  if (generation > known.generation) {
    known = KnownRow{generation, floor};
  } else if (generation == known.generation) {
    known.floor = std::max(known.floor, floor);
  }
}

}  // namespace quorvin::store
