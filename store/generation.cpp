#include "store/generation.h"

#include <limits>

#include "store/transaction.h"

namespace quorvin::store {

bool nextGeneration(Store& store, int64_t atLeast, int64_t& generation, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, std::string("SELECT next FROM generations") + store.connection.backend->lockRows,
           {}, &rows, error))
    return false;
  const std::optional<int64_t> next = rows.size() == 1 ? integerOf(rows[0][0]) : std::nullopt;
  // The counter is only ever written here, by one more than it gave; anything
  // else is a store edited by hand, and no generation is made from it.
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max() / 2;
  if (!next || *next < 1 || *next > kLast || atLeast > kLast) {
    error = "the store's generation counter is missing or out of range";
    return false;
  }
  generation = std::max(*next, atLeast);
  return run(store, "UPDATE generations SET next = $1", {sqlInteger(generation + 1)}, nullptr,
             error);
}

}  // namespace quorvin::store
