// The token routes: search, one token with its events, unlock, disable,
// enable, delete; and the console's audit.
#include "service/console/console_call.h"

#include <charconv>

#include "settings/program_clock.h"
#include "store/console_audit.h"
#include "store/row_binding.h"
#include "store/token_id.h"
#include "store/token_search.h"
#include "store/verification.h"

namespace quorvin::service::console {

void searchTokens(Call& call) {
  store::TokenQuery query;
  const auto value = [&](const char* name) {
    const auto it = call.request.query.find(name);
    return it == call.request.query.end() ? std::string() : it->second;
  };
  query.text = value("q");
  query.after = value("after");
  query.limit = kPageDefault;
  if (const std::string limit = value("limit"); !limit.empty()) {
    const auto [end, failed] = std::from_chars(limit.data(), limit.data() + limit.size(), query.limit);
    if (failed != std::errc() || end != limit.data() + limit.size()) query.limit = -1;
  }
  if (query.text.size() > kQueryLongest || query.limit < 1 || query.limit > kPageLongest ||
      (!query.after.empty() && !isValidTokenId(query.after))) {
    refuse(call.answer, 400, "q: at most 200 bytes; limit: 1 to 200; after: a token id");
    return;
  }
  std::vector<store::TokenSummary> found;
  bool more = false;
  std::string error;
  if (!store::searchTokens(call.store, query, found, more, error)) {
    storeDone(call, store::StoreStatus::kError, "token");
    return;
  }
  const int64_t now = readClock(call.context.clock);
  Json tokens = Json::array();
  for (const store::TokenSummary& token : found) {
    const int64_t refused = store::secondsRefused(
        call.context.policy, store::ThrottleState{token.failures, token.lastFailure, {}}, now);
    tokens.push_back({{"token", token.token},
                      {"label", token.label},
                      {"owner", textOrNull(token.owner)},
                      {"disabled", token.disabled},
                      {"pending", token.pending},
                      {"failures", token.failures},
                      {"locked", refused > 0}});
  }
  reply(call.answer, 200,
        {{"tokens", tokens},
         {"next", more && !found.empty() ? Json(found.back().token) : Json(nullptr)}});
}

void showToken(Call& call) {
  if (!tokenSegment(call)) return;
  store::TokenRow row;
  std::string label;
  if (!readSegmentToken(call, row, label)) return;
  std::string error;
  const store::KeyRing ring = call.key.ring();
  const bool bound = store::isBound(*ring.current, row) ||
                     (ring.previous != nullptr && store::isBound(*ring.previous, row));
  store::EventFilter filter;
  filter.token = call.segment;
  filter.limit = kEventsShown;
  std::vector<store::Event> events;
  if (!store::readEvents(call.store, filter, events, error)) {
    storeDone(call, store::StoreStatus::kError, "token");
    return;
  }
  Json shown = Json::array();
  for (auto it = events.rbegin(); it != events.rend(); ++it) shown.push_back(eventJson(*it));
  const int64_t now = readClock(call.context.clock);
  const int64_t refused = store::secondsRefused(call.context.policy, row.state.throttle, now);
  reply(call.answer, 200,
        {{"token", row.token},
         {"label", label},
         {"disabled", row.state.disabled},
         {"pending", row.state.enrolment.pending()},
         {"damaged", !bound},
         {"failures", row.state.throttle.failures},
         {"last_failure", row.state.throttle.lastFailure != 0
                              ? Json(settings::formatTime(row.state.throttle.lastFailure))
                              : Json(nullptr)},
         {"refused_for", refused},
         {"pin_set", row.state.pin.set()},
         // An owner is believed only from a bound row.
         {"owner", bound ? textOrNull(row.state.owner) : Json(nullptr)},
         {"events", shown}});
}

void unlockToken(Call& call) {
  if (!tokenSegment(call)) return;
  int64_t cleared = 0;
  std::string error;
  if (!storeDone(call,
                 store::unlockToken(call.store, call.key.keys.current, call.segment, cleared,
                                    error),
                 "token"))
    return;
  reply(call.answer, 200, {{"token", call.segment}, {"cleared", cleared}});
}

namespace {

void setDisabled(Call& call, bool disabled) {
  if (!tokenSegment(call)) return;
  std::string error;
  if (!storeDone(call,
                 store::setDisabled(call.store, call.key.keys.current, call.segment, disabled,
                                    error),
                 "token"))
    return;
  reply(call.answer, 200, {{"token", call.segment}, {"disabled", disabled}});
}
}  // namespace

void disableToken(Call& call) { setDisabled(call, true); }
void enableToken(Call& call) { setDisabled(call, false); }

void deleteToken(Call& call) {
  if (!tokenSegment(call)) return;
  std::string error;
  if (!storeDone(call, store::deleteToken(call.store, call.segment, error), "token")) return;
  call.answer.status = 204;
}

void showAudit(Call& call) {
  store::EventFilter filter;
  filter.consoleOnly = true;
  filter.limit = kPageLongest;
  std::vector<store::Event> events;
  std::string error;
  if (!store::readEvents(call.store, filter, events, error)) {
    storeDone(call, store::StoreStatus::kError, "event");
    return;
  }
  Json shown = Json::array();
  for (auto it = events.rbegin(); it != events.rend(); ++it) shown.push_back(eventJson(*it));
  reply(call.answer, 200, {{"events", shown}});
}

}  // namespace quorvin::service::console
