// What a service remembers of a row tells an older copy from a new token:
// a table of the rows it may read next after having seen generation 3 at
// floor 100.
#include <gtest/gtest.h>

#include "store/known_row.h"

namespace quorvin::test {
namespace {

using store::KnownRow;

TEST(KnownRow, OlderCopiesAreRefusedAndNewGenerationsStartAgain) {
  const KnownRow seen{3, 100};
  const struct {
    const char* what;
    int64_t generation;
    int64_t floor;
    bool older;
    KnownRow after;  // what is remembered once the row (when not older) is stored
  } cases[] = {
      {"the same row", 3, 100, false, {3, 100}},
      {"the same life, later", 3, 140, false, {3, 140}},
      {"the same life, from before a login", 3, 99, true, {3, 100}},
      {"an earlier life with a higher floor", 2, 500, true, {3, 100}},
      {"a row from before generations", 0, 500, true, {3, 100}},
      {"a replacement, floor back at its start", 4, 0, false, {4, 0}},
      {"a later life still", 9, 7, false, {9, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store::isOlderCopy(seen, c.generation, c.floor), c.older);
    KnownRow known = seen;
    if (!c.older) store::remember(known, c.generation, c.floor);
    EXPECT_EQ(known.generation, c.after.generation);
    EXPECT_EQ(known.floor, c.after.floor);
  }
  // Nothing known refuses nothing, generation 0 included.
  EXPECT_FALSE(store::isOlderCopy(KnownRow{}, 0, 0));
  // An older row is never learnt, even if asked.
  KnownRow known = seen;
  store::remember(known, 2, 900);
  EXPECT_EQ(known.floor, 100);
}

}  // namespace
}  // namespace quorvin::test
