// What the store's own files share for talking to a database: one statement
// run, a column read as a number, and a transaction that rolls back unless it
// was committed. Not for the store's users.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/backend.h"
#include "store/store.h"

namespace quorvin::store {

inline bool run(Store& store, const std::string& sql, const std::vector<SqlValue>& params,
                std::vector<SqlRow>* rows, std::string& error) {
  return store.connection.backend->exec(store.connection, sql, params, rows, error);
}

inline bool runMany(Store& store, const std::vector<SqlStatement>& statements,
                    std::vector<std::vector<SqlRow>>* rows, std::string& error) {
  return store.connection.backend->execMany(store.connection, statements, rows, error);
}

inline std::optional<int64_t> integerOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A transaction that rolls back unless it was committed, on every path out.
class Transaction {
 public:
  explicit Transaction(Store& store) : store_(store) {}
  ~Transaction() {
    if (!open_) return;
    std::string ignored;
    run(store_, "ROLLBACK", {}, nullptr, ignored);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool begin(std::string& error) {
    open_ = run(store_, store_.connection.backend->beginChange, {}, nullptr, error);
    return open_;
  }

  // beginStatement is what begin runs, for a caller that sends it with the
  // transaction's first statements; it calls begun() once it has.
  SqlStatement beginStatement() const { return {store_.connection.backend->beginChange, {}}; }
  void begun() { open_ = true; }

  bool commit(std::string& error) {
    if (!run(store_, "COMMIT", {}, nullptr, error)) return false;
    open_ = false;
    return true;
  }

  // commitAfter runs |statements| and the COMMIT together.
  bool commitAfter(std::vector<SqlStatement> statements, std::string& error) {
    statements.push_back(SqlStatement{"COMMIT", {}});
    if (!runMany(store_, statements, nullptr, error)) return false;
    open_ = false;
    return true;
  }

 private:
  Store& store_;
  bool open_ = false;
};

// lockedRowRead is the statement that reads |token|'s row inside a change
// and holds it until the commit; rowFrom takes the row from what it read.
SqlStatement lockedRowRead(const Store& store, const std::string& token);
StoreStatus rowFrom(const std::vector<SqlRow>& rows, TokenRow& row);

// rowWrite is the statement that writeRow runs.
SqlStatement rowWrite(const RecordKey& key, const TokenRow& row);

// readLockedRow reads |token|'s row inside a change and holds it until the
// commit; the binding is not checked.
StoreStatus readLockedRow(Store& store, const std::string& token, TokenRow& row,
                          std::string& error);

// writeRow stores |row| with its binding under |key|. The caller has checked
// the binding of the row it read, or replaces it whole.
bool writeRow(Store& store, const RecordKey& key, const TokenRow& row, std::string& error);

}  // namespace quorvin::store
