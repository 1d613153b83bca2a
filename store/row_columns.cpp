#include "store/row_columns.h"

#include <algorithm>

#include "store/row_binding.h"
#include "store/transaction.h"

namespace quorvin::store {
namespace {

SqlValue optionalText(const std::string& text) { return text.empty() ? sqlNull() : sqlText(text); }

int64_t integerAt(const SqlRow& row, RowColumn column) {
  return integerOf(row[columnIndex(column)]).value_or(0);
}

std::string textAt(const SqlRow& row, RowColumn column) {
  return row[columnIndex(column)].value_or("");
}

}  // namespace

std::string selectColumns(const std::vector<RowColumn>& columns) {
  std::string sql = "SELECT ";
  const auto add = [&](const char* name) {
    if (sql.size() > 7) sql += ", ";
    sql += name;
  };
  if (columns.empty())
    for (const char* name : kRowColumnNames) add(name);
  else
    for (const RowColumn column : columns) add(columnName(column));
  return sql + " FROM tokens";
}

std::vector<SqlValue> rowValues(const RecordKey& key, const TokenRow& row) {
  const TokenState& s = row.state;
  std::vector<SqlValue> values(kRowColumnNames.size());
  const auto set = [&](RowColumn column, SqlValue value) {
    values[columnIndex(column)] = std::move(value);
  };
  set(RowColumn::kId, sqlText(row.token));
  set(RowColumn::kRecordText, sqlText(row.recordText));
  set(RowColumn::kReplayFloor, sqlInteger(s.replayFloor));
  set(RowColumn::kDisabled, sqlInteger(s.disabled ? 1 : 0));
  set(RowColumn::kFailures, sqlInteger(s.throttle.failures));
  set(RowColumn::kLastFailure, sqlInteger(s.throttle.lastFailure));
  set(RowColumn::kLastWrong, optionalText(s.throttle.lastWrong));
  set(RowColumn::kBinding, sqlText(bindingOf(key, row)));
  set(RowColumn::kEnrolExpires, sqlInteger(s.enrolment.expires));
  set(RowColumn::kConfirmedAt, sqlInteger(s.enrolment.confirmedAt));
  set(RowColumn::kPinHash, optionalText(s.pin.hash));
  set(RowColumn::kPinChanged, sqlInteger(s.pin.changedAt));
  set(RowColumn::kGeneration, sqlInteger(s.generation));
  set(RowColumn::kJumpFloor, sqlInteger(s.clock.jumpFloor));
  set(RowColumn::kJumpStep, sqlInteger(s.clock.jumpStep));
  set(RowColumn::kSpentFrom, sqlInteger(s.clock.spentFrom));
  set(RowColumn::kSpentTo, sqlInteger(s.clock.spentTo));
  set(RowColumn::kOwner, optionalText(s.owner));
  set(RowColumn::kLabel, optionalText(s.label));
  return values;
}

SqlStatement rowInsert(const RecordKey& key, const TokenRow& row) {
  std::string names;
  std::string places;
  for (std::size_t i = 0; i < kRowColumnNames.size(); ++i) {
    if (i != 0) {
      names += ", ";
      places += ", ";
    }
    names += kRowColumnNames[i];
    places += "$" + std::to_string(i + 1);
  }
  return SqlStatement{"INSERT INTO tokens (" + names + ") VALUES (" + places +
                          ") ON CONFLICT (id) DO NOTHING RETURNING id",
                      rowValues(key, row)};
}

SqlStatement rowUpdate(const RecordKey& key, const TokenRow& row) {
  // Every verification writes its row: the text is made once.
  static const std::string sql = [] {
    std::string sets;
    for (std::size_t i = 0; i < kRowColumnNames.size(); ++i) {
      if (i == columnIndex(RowColumn::kId)) continue;
      if (!sets.empty()) sets += ", ";
      sets += std::string(kRowColumnNames[i]) + " = $" + std::to_string(i + 1);
    }
    return "UPDATE tokens SET " + sets + " WHERE id = $" +
           std::to_string(columnIndex(RowColumn::kId) + 1);
  }();
  return SqlStatement{sql, rowValues(key, row)};
}

TokenRow rowOf(const SqlRow& row) {
  TokenRow out;
  out.token = textAt(row, RowColumn::kId);
  out.recordText = textAt(row, RowColumn::kRecordText);
  out.binding = textAt(row, RowColumn::kBinding);
  TokenState& s = out.state;
  s.replayFloor = integerAt(row, RowColumn::kReplayFloor);
  s.disabled = integerAt(row, RowColumn::kDisabled) != 0;
  s.throttle = ThrottleState{integerAt(row, RowColumn::kFailures),
                             integerAt(row, RowColumn::kLastFailure),
                             textAt(row, RowColumn::kLastWrong)};
  s.enrolment =
      Enrolment{integerAt(row, RowColumn::kEnrolExpires), integerAt(row, RowColumn::kConfirmedAt)};
  s.pin = TokenPin{textAt(row, RowColumn::kPinHash), integerAt(row, RowColumn::kPinChanged)};
  s.generation = integerAt(row, RowColumn::kGeneration);
  s.clock = ClockFix{integerAt(row, RowColumn::kJumpFloor), integerAt(row, RowColumn::kJumpStep),
                     integerAt(row, RowColumn::kSpentFrom), integerAt(row, RowColumn::kSpentTo)};
  s.owner = textAt(row, RowColumn::kOwner);
  s.label = textAt(row, RowColumn::kLabel);
  return out;
}

const std::optional<std::string>& columnIn(const SqlRow& row, const std::vector<RowColumn>& columns,
                                           RowColumn column) {
  const auto at = std::find(columns.begin(), columns.end(), column);
  return row[static_cast<std::size_t>(at - columns.begin())];
}

}  // namespace quorvin::store
