#include "store/key_ring.h"

#include "src/primitives/secure.h"
#include "store/row_binding.h"

namespace quorvin::store {
namespace {

bool opensUnder(const RecordKey& key, const TokenRow& row) {
  if (!isBound(key, row)) return false;
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  return openRecordText(key, row.recordText, opened);
}

}  // namespace

RowKey rowKeyOf(const KeyRing& ring, const TokenRow& row) {
  if (ring.current != nullptr && opensUnder(*ring.current, row)) return RowKey::kCurrent;
  if (ring.previous != nullptr && opensUnder(*ring.previous, row)) return RowKey::kPrevious;
  return RowKey::kNeither;
}

bool resealRow(const RecordKey& from, const RecordKey& to, int64_t clockSeconds, TokenRow& row) {
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  if (!openRecordText(from, row.recordText, opened)) return false;
  char out[kRecordTextSize];
  sealRecord(to, clockSeconds, opened.plaintext, out, opened.record);
  row.recordText.assign(out, kRecordTextLength);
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
