// Resolve the attempts: which rows each reaches, read ahead of the
// transaction in one round trip. What is read here only chooses the rows to
// lock: under the lock the coordinator's steps believe an owner only from a
// bound row, and a token whose owner changed in between is not the user's.
#include <algorithm>
#include <numeric>
#include <set>
#include <string_view>
#include <tuple>

#include "store/verify_steps.h"

namespace quorvin::store {
namespace {

// What names read: the id and owner of each row, then the row's columns for
// the PIN check ahead, so that an attempt resolved to one token's row has
// that check's read already. A token's attempt reads its own row only; a
// user's, the rows it owns too.
constexpr std::size_t kNamesColumns = 2;

std::string namesSql(std::string_view where) {
  std::string sql = selectColumns(pinAheadColumns());
  sql.replace(0, std::string_view("SELECT ").size(), "SELECT id, owner, ");
  return sql.append(where);
}

SqlStatement namesRead(const BatchAttempt& item) {
  static const std::string token = namesSql(" WHERE id = $1");
  static const std::string user = namesSql(" WHERE id = $1 OR owner = $1 ORDER BY id");
  return SqlStatement{item.forUser ? user : token, {sqlText(item.token)}};
}

// The PIN check's read of |resolved|'s one row, out of the names' rows,
// where it resolved to a token's row alone.
void keepPinRow(const BatchAttempt& item, const std::vector<SqlRow>& rows, Resolved& resolved) {
  if (resolved.userPath || resolved.tokens.size() != 1 || resolved.tokens[0] != item.token) return;
  resolved.pinRowRead = true;
  for (const SqlRow& row : rows)
    if (row.size() > kNamesColumns && row[0].value_or("") == item.token)
      resolved.pinRow.push_back(SqlRow(row.begin() + kNamesColumns, row.end()));
}

Resolved resolveOne(const BatchAttempt& item, const std::vector<SqlRow>& rows) {
  Resolved resolved;
  const Attempt& attempt = item.attempt;
  // An enrolment is confirmed on the row of the token it is for. The
  // dialogue's second half goes where its first did: a user's state names
  // the token among the user's (user_next_passcode.h).
  const bool ownRowOnly = attempt.confirmation;
  if (!item.forUser) {
    for (const SqlRow& row : rows)
      if (row[0].value_or("") == item.token && row[1] && !row[1]->empty() && !ownRowOnly) {
        resolved.userPath = true;
        resolved.user = *row[1];
      }
    resolved.tokens = {item.token};
    return resolved;
  }
  for (const SqlRow& row : rows) {
    const std::string id = row[0].value_or("");
    const std::string owner = row[1].value_or("");
    if (owner == item.token) resolved.userPath = true;
    if (owner == item.token || (id == item.token && owner.empty())) resolved.tokens.push_back(id);
  }
  resolved.user = item.token;
  if (!resolved.userPath || ownRowOnly) {
    // A name that owns no token is the token of that name.
    resolved.userPath = false;
    resolved.tokens = {item.token};
  }
  return resolved;
}

}  // namespace

bool resolveAttempts(Store& store, const std::vector<BatchAttempt>& attempts,
                     std::vector<std::size_t>& order, std::vector<Resolved>& resolved,
                     std::string& error) {
  order.resize(attempts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(attempts[a].token, attempts[a].forUser) <
           std::tie(attempts[b].token, attempts[b].forUser);
  });
  for (std::size_t i = 1; i < order.size(); ++i) {
    const BatchAttempt& a = attempts[order[i - 1]];
    const BatchAttempt& b = attempts[order[i]];
    if (a.token == b.token && a.forUser == b.forUser) {
      error = std::string("a batch names the ") + (b.forUser ? "user " : "token ") + b.token +
              " twice";
      return false;
    }
  }
  std::vector<SqlStatement> reads;
  for (const BatchAttempt& item : attempts) reads.push_back(namesRead(item));
  std::vector<std::vector<SqlRow>> found;
  if (!reads.empty() && !runMany(store, reads, &found, error)) return false;
  resolved.clear();
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    resolved.push_back(resolveOne(attempts[i], found[i]));
    keepPinRow(attempts[i], found[i], resolved.back());
  }
  return true;
}

}  // namespace quorvin::store
