#include "store/key_ring.h"

#include "src/primitives/secure.h"
#include "store/row_binding.h"
#include "store/token_kind.h"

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

bool checkRowKeys(Store& store, const KeyRing& ring, const std::vector<std::string>& tokens,
                  KeyRingCounts& counts, std::string& error) {
  counts = KeyRingCounts{};
  for (const std::string& token : tokens) {
    TokenRow row;
    const StoreStatus status = readToken(store, token, row, error);
    if (status == StoreStatus::kNotFound) continue;
    if (status != StoreStatus::kOk) return false;
    switch (rowKeyOf(ring, row)) {
      case RowKey::kCurrent: ++counts.current; return true;
      case RowKey::kPrevious: ++counts.previous; break;
      case RowKey::kNeither: break;
    }
  }
  return true;
}

}  // namespace quorvin::store
