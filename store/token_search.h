// Finding tokens for the console: by id, label or user, a page at a time. A
// label is the name a person knows a token by ("Alice Example"), kept in the
// token's row (`quorvin label`) and searched, never used to decide a login.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/store.h"

namespace quorvin::store {

// tokenLabel reads |token|'s label: empty when it has none.
bool tokenLabel(Store& store, const std::string& token, std::string& label, std::string& error);

struct TokenSummary {
  std::string token;
  std::string label;
  bool disabled = false;
  bool pending = false;
  // Its user's count when a user owns it (the one that locks its logins),
  // else its own.
  int64_t failures = 0;
  int64_t lastFailure = 0;
  // The user the row names (unchecked: a listing's; the user's own screen
  // believes an owner only from a bound row); empty: its own user.
  std::string owner{};
};

struct TokenQuery {
  // Matches ids, labels and owners' user names that contain it, in any
  // case of ASCII letters;
  // empty: every token.
  std::string text;
  // Keyset paging: only ids after this one (empty: from the first).
  std::string after;
  int64_t limit = 50;
};

// searchTokens reads up to |query.limit| tokens that match, by id; |more|
// says whether further ones follow the last.
bool searchTokens(Store& store, const TokenQuery& query, std::vector<TokenSummary>& found,
                  bool& more, std::string& error);

}  // namespace quorvin::store
