// Lock the rows: the transaction's start and its locked reads go together,
// one round trip to a database server for the whole batch. PostgreSQL locks
// each row until the commit; SQLite holds the whole store from the start.
#include "store/verify_steps.h"

namespace quorvin::store {

bool lockRows(Store& store, Transaction& transaction, const std::vector<BatchAttempt>& attempts,
              const std::vector<std::size_t>& order, std::vector<RowRead>& reads,
              std::string& error) {
  reads.assign(attempts.size(), RowRead{});
#ifdef QUORVIN_STORE_UNSAFE_VERIFY
  // Deliberately broken: the rows are read before the transaction, so two
  // processes can verify the same record text. Exists only to show that the
  // concurrent-replay test catches this fault; never built for deployment.
  (void)order;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    reads[i].status = readToken(store, attempts[i].token, reads[i].row, error);
    if (reads[i].status == StoreStatus::kError) return false;
  }
  return transaction.begin(error);
#else
  std::vector<SqlStatement> statements{transaction.beginStatement()};
  for (const std::size_t i : order) statements.push_back(lockedRowRead(store, attempts[i].token));
  std::vector<std::vector<SqlRow>> rows;
  transaction.begun();
  if (!runMany(store, statements, &rows, error)) return false;
  for (std::size_t k = 0; k < order.size(); ++k)
    reads[order[k]].status = rowFrom(rows[k + 1], reads[order[k]].row);
  return true;
#endif
}

}  // namespace quorvin::store
