// Lock the rows: the transaction's start and its locked reads go together,
// one round trip to a database server for the whole batch. PostgreSQL locks
// each row until the commit; SQLite holds the whole store from the start.
// Every process takes the users' rows first, in name order, then the
// tokens', in token-id order.
#include <set>

#include "store/verify_steps.h"

namespace quorvin::store {

bool lockRows(Store& store, Transaction& transaction, const std::vector<BatchAttempt>& attempts,
              const std::vector<Resolved>& resolved, BatchWork& work, std::string& error) {
  std::set<std::string> users;
  std::set<std::string> tokens;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    if (resolved[i].userPath) users.insert(resolved[i].user);
    tokens.insert(resolved[i].tokens.begin(), resolved[i].tokens.end());
  }
#ifdef QUORVIN_STORE_UNSAFE_VERIFY
  // Deliberately broken: the rows are read before the transaction, so two
  // processes can verify the same record text. Exists only to show that the
  // concurrent-replay test catches this fault; never built for deployment.
  for (const std::string& name : users) {
    UserRead& read = work.users[name];
    read.status = readUser(store, name, read.row, error);
    if (read.status == StoreStatus::kError) return false;
  }
  for (const std::string& token : tokens) {
    RowRead& read = work.rows[token];
    read.status = readToken(store, token, read.row, error);
    if (read.status == StoreStatus::kError) return false;
  }
  return transaction.begin(error);
#else
  std::vector<SqlStatement> statements{transaction.beginStatement()};
  for (const std::string& name : users) statements.push_back(userRead(store, name, true));
  for (const std::string& token : tokens) statements.push_back(lockedRowRead(store, token));
  std::vector<std::vector<SqlRow>> rows;
  transaction.begun();
  if (!runMany(store, statements, &rows, error)) return false;
  std::size_t k = 1;
  for (const std::string& name : users) {
    UserRead& read = work.users[name];
    read.status = userFrom(rows[k++], read.row);
  }
  for (const std::string& token : tokens) {
    RowRead& read = work.rows[token];
    read.status = rowFrom(rows[k++], read.row);
  }
  return true;
#endif
}

}  // namespace quorvin::store
