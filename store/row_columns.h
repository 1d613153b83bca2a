// The columns of a token's row, named once: the reads, the writes and the
// inserts of store.cpp, and the verification's own reads, are all made from
// this list, so a new column is one entry here and one field in TokenRow.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "src/record/record_cipher.h"
#include "store/backend.h"
#include "store/store.h"

namespace quorvin::store {

// In the order kRowColumnNames lists them, which is the order of every
// statement made from it.
enum class RowColumn : std::size_t {
  kId,
  kRecordText,
  kReplayFloor,
  kDisabled,
  kFailures,
  kLastFailure,
  kLastWrong,
  kBinding,
  kEnrolExpires,
  kConfirmedAt,
  kPinHash,
  kPinChanged,
  kGeneration,
  kJumpFloor,
  kJumpStep,
  kSpentFrom,
  kSpentTo,
  kOwner,
  kLabel,
  kCount,
};

inline constexpr std::array<const char*, static_cast<std::size_t>(RowColumn::kCount)>
    kRowColumnNames{"id",          "record_text", "replay_floor", "disabled",     "failures",
                    "last_failure", "last_wrong",  "binding",      "enrol_expires", "confirmed_at",
                    "pin_hash",     "pin_changed", "generation",   "jump_floor",   "jump_step",
                    "spent_from",   "spent_to",    "owner",        "label"};

constexpr std::size_t columnIndex(RowColumn column) { return static_cast<std::size_t>(column); }
constexpr const char* columnName(RowColumn column) { return kRowColumnNames[columnIndex(column)]; }

// selectColumns is "SELECT a, b, ... FROM tokens" for |columns|; with none,
// every column of the row in its order.
std::string selectColumns(const std::vector<RowColumn>& columns = {});

// The row's every column, bound under |key|, in the list's order.
std::vector<SqlValue> rowValues(const RecordKey& key, const TokenRow& row);

// rowInsert inserts |row| unless its id exists ("RETURNING id" tells);
// rowUpdate writes every column of the row with its id.
SqlStatement rowInsert(const RecordKey& key, const TokenRow& row);
SqlStatement rowUpdate(const RecordKey& key, const TokenRow& row);

// rowOf takes a row read with every column in the list's order.
TokenRow rowOf(const SqlRow& row);

// The value of |column| in a row read with |columns| (selectColumns).
const std::optional<std::string>& columnIn(const SqlRow& row, const std::vector<RowColumn>& columns,
                                           RowColumn column);

}  // namespace quorvin::store
