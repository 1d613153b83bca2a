#include "store/key_ring.h"

#include "src/primitives/secure.h"
#include "store/row_binding.h"
#include "store/row_columns.h"
#include "store/token_kind.h"
#include "store/transaction.h"

namespace quorvin::store {
namespace {

bool opensUnder(const RecordKey& key, const TokenRow& row) {
  return isBound(key, row) && tokenKindOf(row).opens(key, row.recordText);
}

}  // namespace

RowKey rowKeyOf(const KeyRing& ring, const TokenRow& row) {
  if (ring.current != nullptr && opensUnder(*ring.current, row)) return RowKey::kCurrent;
  if (ring.previous != nullptr && opensUnder(*ring.previous, row)) return RowKey::kPrevious;
  return RowKey::kNeither;
}

bool resealRow(const RecordKey& from, const RecordKey& to, int64_t clockSeconds, TokenRow& row) {
  // Each kind reseals its own record; a kind this program cannot read stays.
  if (!tokenKindOf(row).reseal(from, to, clockSeconds, row.recordText)) return false;
  row.state.throttle.lastWrong.clear();
  return true;
}

bool countRowKeys(Store& store, const KeyRing& ring, KeyRingCounts& counts, std::string& error) {
  counts = KeyRingCounts{};
  std::vector<TokenRow> rows;
  if (!listTokens(store, rows, error)) return false;
  for (const TokenRow& row : rows) {
    switch (rowKeyOf(ring, row)) {
      case RowKey::kCurrent: ++counts.current; break;
      case RowKey::kPrevious: ++counts.previous; break;
      case RowKey::kNeither: counts.neither.push_back(row.token); break;
    }
  }
  return true;
}

bool currentKeyUnproven(const KeyRing& ring, const KeyRingCounts& counts) {
  return ring.previous != nullptr && counts.current == 0 && counts.previous > 0;
}

bool checkRowKeys(Store& store, const KeyRing& ring, const std::vector<std::string>& names,
                  KeyRingCounts& counts, std::string& error) {
  counts = KeyRingCounts{};
  for (const std::string& name : names) {
    // A login for a user reaches the rows the user owns, and proves a key
    // by them as well as one naming a token does by its own.
    std::vector<SqlRow> found;
    if (!run(store, selectColumns() + " WHERE id = $1 OR owner = $1 ORDER BY id",
             {sqlText(name)}, &found, error))
      return false;
    for (const SqlRow& read : found) {
      switch (rowKeyOf(ring, rowOf(read))) {
        case RowKey::kCurrent: ++counts.current; return true;
        case RowKey::kPrevious: ++counts.previous; break;
        case RowKey::kNeither: break;
      }
    }
  }
  return true;
}

}  // namespace quorvin::store
