#include "store/token_search.h"

#include "store/transaction.h"


namespace quorvin::store {
namespace {

// The text as a LIKE pattern that matches it anywhere, its own wildcards
// taken literally.
std::string containsPattern(const std::string& text) {
  std::string pattern = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return pattern + "%";
}

}  // namespace

bool tokenLabel(Store& store, const std::string& token, std::string& label, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, "SELECT label FROM tokens WHERE id = $1", {sqlText(token)}, &rows, error))
    return false;
  label = rows.empty() ? std::string() : rows[0][0].value_or("");
  return true;
}

bool searchTokens(Store& store, const TokenQuery& query, std::vector<TokenSummary>& found,
                  bool& more, std::string& error) {
  // Keyset paging over the primary key: a page costs the rows up to its
  // last match, never an OFFSET's walk over every page before it.
  std::string sql =
      // A token a user owns counts its failures on the user's row: that
      // count is the one that locks its logins, so the list shows it.
      "SELECT t.id, t.label, t.disabled, t.enrol_expires,"
      " CASE WHEN t.owner IS NULL THEN t.failures ELSE COALESCE(u.failures, 0) END,"
      " CASE WHEN t.owner IS NULL THEN t.last_failure ELSE COALESCE(u.last_failure, 0) END,"
      " t.owner FROM tokens t LEFT JOIN users u ON u.name = t.owner WHERE t.id > $1";
  std::vector<SqlValue> params{sqlText(query.after)};
  if (!query.text.empty()) {
    params.push_back(sqlText(containsPattern(query.text)));
    const std::string at = "$" + std::to_string(params.size());
    sql += " AND (lower(t.id) LIKE " + at + " ESCAPE '\\' OR lower(t.label) LIKE " + at +
           " ESCAPE '\\' OR lower(t.owner) LIKE " + at + " ESCAPE '\\')";
  }
  params.push_back(sqlInteger(query.limit + 1));
  sql += " ORDER BY t.id LIMIT $" + std::to_string(params.size());
  std::vector<SqlRow> rows;
  if (!run(store, sql, params, &rows, error)) return false;
  more = static_cast<int64_t>(rows.size()) > query.limit;
  if (more) rows.pop_back();
  for (const SqlRow& row : rows)
    found.push_back(TokenSummary{row[0].value_or(""), row[1].value_or(""),
                                 integerOf(row[2]).value_or(0) != 0,
                                 integerOf(row[3]).value_or(0) != 0, integerOf(row[4]).value_or(0),
                                 integerOf(row[5]).value_or(0), row[6].value_or("")});
  return true;
}

}  // namespace quorvin::store
