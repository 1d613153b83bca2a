// Changes to many tokens at once, chosen from search results: unlock,
// disable or enable each, one by one, each its own event as if it had been
// done alone, and the whole an event too.
#include <sstream>

#include "service/console/console_call.h"
#include "service/console/device_routes.h"
#include "store/console_audit.h"
#include "store/token_id.h"
#include "store/verification.h"

namespace quorvin::service::console {

// One token's failure does not stop the others, and the answer is 200 even when none succeeded:
// the caller must read each entry's outcome.
void bulkChange(Call& call) {
  BodyFields fields;
  if (!bodyFields(call, {"action", "tokens"}, fields)) return;
  const std::string& action = fields["action"];
  if (action != "unlock" && action != "disable" && action != "enable") {
    call.outcome = "malformed";
    refuse(call.answer, 400, "action: unlock, disable or enable");
    return;
  }
  std::vector<std::string> tokens;
  // Extraction splits on any run of white space, so line breaks work as well as spaces. A token
  // named twice is kept twice, acted on twice and counted twice.
  std::istringstream words(fields["tokens"]);
  for (std::string token; words >> token;) tokens.push_back(token);
  call.target = std::to_string(tokens.size()) + (tokens.size() == 1 ? " token" : " tokens");
  if (tokens.empty() || tokens.size() > kBulkTokens) {
    call.outcome = "malformed";
    refuse(call.answer, 400, "tokens: from 1 to " + std::to_string(kBulkTokens) +
                                 " token ids, separated by spaces");
    return;
  }
  const RecordKey& key = call.key.keys.current;
  Json results = Json::array();
  std::size_t done = 0;
  for (const std::string& token : tokens) {
    std::string error;
    // An id that breaks the token-id rule never reaches the store; it keeps this status and is
    // reported as "not found".
    store::StoreStatus status = store::StoreStatus::kNotFound;
    if (isValidTokenId(token)) {
      int64_t cleared = 0;
      // Enable and disable share one call: its flag is true for "disable" and false for "enable".
      status = action == "unlock"
                   ? store::unlockToken(call.store, key, token, cleared, error)
                   : store::setDisabled(call.store, key, token, action == "disable", error);
    }
    const char* outcome = "failed";
    switch (status) {
      case store::StoreStatus::kOk: outcome = "done"; ++done; break;
      case store::StoreStatus::kNotFound: outcome = "not found"; break;
      case store::StoreStatus::kDamaged:
      case store::StoreStatus::kWrongKey: outcome = "damaged"; break;
      default: break;
    }
    results.push_back({{"token", token}, {"outcome", outcome}});
    // Written straight after its change, so a run that stops midway leaves events for the tokens
    // before. A malformed id appears in the results only.
    if (isValidTokenId(token))
      appendEvent(call.context, call.store, call.request,
                  store::ConsoleAction{call.account.name, store::roleName(call.account.role),
                                       action, "token " + token},
                  token, outcome);
  }
  // With 5 tokens of which 3 succeeded, this reads "3 done, 2 not". handleConsoleApi records it in
  // the event for the whole change.
  call.outcome = std::to_string(done) + " done, " + std::to_string(tokens.size() - done) + " not";
  reply(call.answer, 200, {{"action", action}, {"results", results}, {"done", done}});
}

}  // namespace quorvin::service::console
