#include "store/enrolment.h"

#include "store/row_binding.h"
#include "store/transaction.h"

namespace quorvin::store {

bool wipeExpiredEnrolments(Store& store, const RecordKey& key, int64_t now,
                           std::vector<std::string>& wiped, std::string& error) {
  wiped.clear();
  Transaction transaction(store);
  std::vector<SqlRow> candidates;
  if (!transaction.begin(error) ||
      !run(store,
           "SELECT id FROM tokens WHERE enrol_expires <> 0 AND enrol_expires <= $1 ORDER BY id",
           {sqlInteger(now)}, &candidates, error))
    return false;
  std::vector<std::string> done;
  for (const SqlRow& candidate : candidates) {
    TokenRow row;
    switch (readLockedRow(store, candidate[0].value_or(""), row, error)) {
      case StoreStatus::kOk: break;
      case StoreStatus::kNotFound: continue;
      default: return false;
    }
    const Enrolment& enrolment = row.state.enrolment;
    if (!isBound(key, row) || !enrolment.pending() || now < enrolment.expires) continue;
    if (!run(store, "DELETE FROM tokens WHERE id = $1", {sqlText(row.token)}, nullptr, error) ||
        !run(store,
             "INSERT INTO events (time, token, export, result, reason) VALUES ($1, $2, 'enrol',"
             " 'expired', 'enrolment expired')",
             {sqlInteger(now), sqlText(row.token)}, nullptr, error))
      return false;
    done.push_back(row.token);
  }
  if (!transaction.commit(error)) return false;
  wiped = std::move(done);
  return true;
}

}  // namespace quorvin::store
