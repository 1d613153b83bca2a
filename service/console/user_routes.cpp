// The user routes: a person as the help desk knows them, with the tokens
// they own, their one failure count and lock, and the last logins and
// failures with where they came from; unlocking them, setting or clearing
// their PIN without the console ever showing it, issuing their backup codes
// (the one answer that carries them), and resynchronising one of their
// tokens with the two consecutive passcodes the holder reads out.
//
// A name that owns tokens is a user: one PIN, one failure count and one set
// of backup codes for all of its tokens. A token of no user is its own user
// and keeps its own PIN and count. Each route decides that as the tool's
// pin, unlock and backup-codes commands do, from whether the name owns a
// token, so the console and the tool never disagree on whose PIN changed.
#include "service/console/console_call.h"

#include "settings/program_clock.h"
#include "src/primitives/secure.h"
#include "store/backup_codes.h"
#include "store/day_confirmation.h"
#include "store/pin.h"
#include "store/row_binding.h"
#include "store/token_id.h"
#include "store/user_row.h"
#include "store/verification.h"

namespace quorvin::service::console {
namespace {

// userSegment takes the path's segment as the user the call is about.
bool userSegment(Call& call) { return namedSegment(call, "user", true); }

// ownsTokens: whether the segment names a user that owns tokens, or a
// token of no user; false with the answer made when the store failed.
bool ownsTokens(Call& call, bool& owned) {
  std::string error;
  if (store::hasOwnedTokens(call.store, call.segment, owned, error)) return true;
  storeDone(call, store::StoreStatus::kError, "user");
  return false;
}

bool boundUnder(const store::KeyRing& ring, const store::TokenRow& row) {
  return store::isBound(*ring.current, row) ||
         (ring.previous != nullptr && store::isBound(*ring.previous, row));
}

bool userBoundUnder(const store::KeyRing& ring, const store::UserRow& user) {
  return store::isUserBound(*ring.current, user) ||
         (ring.previous != nullptr && store::isUserBound(*ring.previous, user));
}

Json timeOrNull(int64_t time) {
  return time != 0 ? Json(settings::formatTime(time)) : Json(nullptr);
}

const char* tokenState(bool bound, const store::TokenRow& row, int64_t now) {
  const store::Enrolment& enrolment = row.state.enrolment;
  if (!bound) return "damaged";
  if (row.state.disabled) return "disabled";
  if (enrolment.pending()) return now >= enrolment.expires ? "expired" : "pending";
  return "enabled";
}

// changeUserRow edits the user's bound row through |change|; false with
// the answer made when it could not.
bool changeUserRow(Call& call, const std::function<void(store::UserRow&)>& change) {
  std::string error;
  const store::StoreStatus status =
      store::changeUser(call.store, call.key.keys.current, call.segment, change, error);
  return storeDone(call, status, "user");
}

}  // namespace

void showUser(Call& call) {
  if (!userSegment(call)) return;
  std::vector<store::TokenRow> rows;
  std::string error;
  if (!store::userTokens(call.store, call.segment, rows, error)) {
    storeDone(call, store::StoreStatus::kError, "user");
    return;
  }
  if (rows.empty()) {
    call.outcome = "not found";
    refuse(call.answer, 404, "no such user");
    return;
  }
  bool owned = false;
  if (!ownsTokens(call, owned)) return;
  store::UserRow user;
  user.name = call.segment;
  bool userBound = true;
  switch (store::readUser(call.store, call.segment, user, error)) {
    case store::StoreStatus::kOk: userBound = userBoundUnder(call.key.ring(), user); break;
    case store::StoreStatus::kNotFound: break;
    default: storeDone(call, store::StoreStatus::kError, "user"); return;
  }
  const store::KeyRing ring = call.key.ring();
  const int64_t now = readClock(call.context.clock);
  Json tokens = Json::array();
  for (const store::TokenRow& row : rows) {
    const int64_t refused = store::secondsRefused(call.context.policy, row.state.throttle, now);
    tokens.push_back({{"token", row.token},
                      {"label", row.state.label},
                      {"state", tokenState(boundUnder(ring, row), row, now)},
                      {"failures", row.state.throttle.failures},
                      {"locked", refused > 0},
                      {"pin_set", row.state.pin.set()}});
  }
  // A user that owns tokens has one count and one PIN; a token of no user
  // keeps its own.
  const store::ThrottleState& throttle = owned ? user.throttle : rows[0].state.throttle;
  const int64_t refused = store::secondsRefused(call.context.policy, throttle, now);

  store::EventFilter filter;
  filter.token = call.segment;
  filter.limit = kEventsShown;
  std::vector<store::Event> events;
  if (!store::readEvents(call.store, filter, events, error)) {
    storeDone(call, store::StoreStatus::kError, "user");
    return;
  }
  Json shown = Json::array();
  int64_t lastLogin = 0;
  int64_t lastFailure = 0;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    shown.push_back(eventJson(*it));
    if (!it->console.action.empty()) continue;
    if (it->result == "accepted" && lastLogin == 0) lastLogin = it->time;
    if (it->result != "accepted" && it->result != "confirmed" && lastFailure == 0)
      lastFailure = it->time;
  }
  reply(call.answer, 200,
        {{"user", call.segment},
         {"owns_tokens", owned},
         {"damaged", !userBound},
         {"failures", throttle.failures},
         {"locked", refused > 0},
         {"refused_for", refused},
         {"pin_set", owned ? user.pin.set() : rows[0].state.pin.set()},
         {"backup_codes_left", static_cast<int64_t>(user.backupCodes.size())},
         {"last_login", timeOrNull(lastLogin)},
         {"last_failure", timeOrNull(lastFailure)},
         {"tokens", tokens},
         {"events", shown}});
}

void unlockUser(Call& call) {
  if (!userSegment(call)) return;
  bool owned = false;
  if (!ownsTokens(call, owned)) return;
  int64_t cleared = 0;
  std::string error;
  if (owned) {
    // A user's one failure count, whichever of its tokens it came from.
    if (!changeUserRow(call, [&](store::UserRow& user) {
          cleared = user.throttle.failures;
          user.throttle = store::ThrottleState{0, 0, {}};
        }))
      return;
  } else if (!storeDone(call,
                        store::unlockToken(call.store, call.key.keys.current, call.segment,
                                           cleared, error),
                        "user")) {
    return;
  }
  reply(call.answer, 200, {{"user", call.segment}, {"cleared", cleared}});
}

void setUserPin(Call& call) {
  if (!userSegment(call)) return;
  BodyFields fields;
  if (!bodyFields(call, {"pin"}, fields)) return;
  // The problem is said without the PIN; the PIN itself is wiped with the
  // body's fields and the request's body once the answer is made.
  if (const std::string problem = store::pinPolicyProblem(call.context.pins, fields["pin"]);
      !problem.empty()) {
    call.outcome = "refused (PIN policy)";
    refuse(call.answer, 400, problem);
    return;
  }
  bool owned = false;
  if (!ownsTokens(call, owned)) return;
  std::string hash;
  if (!store::hashPin(fields["pin"], hash)) {
    call.outcome = "failed";
    refuse(call.answer, 503, "the PIN could not be hashed (no memory or no random salt)");
    return;
  }
  const int64_t now = readClock(call.context.clock);
  std::string error;
  if (owned) {
    if (!changeUserRow(call, [&](store::UserRow& user) { user.pin = store::TokenPin{hash, now}; }))
      return;
  } else if (!storeDone(call,
                        store::setPin(call.store, call.key.keys.current, call.segment, hash, now,
                                      error),
                        "user")) {
    return;
  }
  reply(call.answer, 200, {{"user", call.segment}, {"pin_set", true}, {"users_pin", owned}});
}

void clearUserPin(Call& call) {
  if (!userSegment(call)) return;
  bool owned = false;
  if (!ownsTokens(call, owned)) return;
  bool hadPin = false;
  const int64_t now = readClock(call.context.clock);
  std::string error;
  if (owned) {
    if (!changeUserRow(call, [&](store::UserRow& user) {
          hadPin = user.pin.set();
          user.pin = store::TokenPin{{}, hadPin ? now : user.pin.changedAt};
        }))
      return;
  } else if (!storeDone(call,
                        store::clearPin(call.store, call.key.keys.current, call.segment, now,
                                        hadPin, error),
                        "user")) {
    return;
  }
  reply(call.answer, 200, {{"user", call.segment}, {"pin_set", false}, {"had_pin", hadPin}});
}

void issueBackupCodes(Call& call) {
  if (!userSegment(call)) return;
  bool owned = false;
  if (!ownsTokens(call, owned)) return;
  if (!owned) {
    // Backup codes are a user's: a token of no user has none to log in with.
    call.outcome = "refused (owns no token)";
    refuse(call.answer, 409, "this name owns no token; assign a token to it first");
    return;
  }
  std::vector<std::string> codes;
  std::vector<std::string> digests;
  struct WipeCodes {
    std::vector<std::string>& codes;
    ~WipeCodes() { store::wipeCodes(codes); }
  } wipe{codes};
  if (!store::makeBackupCodes(call.key.keys.current, call.segment, store::kBackupCodesByDefault,
                              codes, digests)) {
    call.outcome = "failed";
    refuse(call.answer, 503, "the operating system's random source failed");
    return;
  }
  // The new set replaces any earlier one at once, in one transaction.
  if (!changeUserRow(call, [&](store::UserRow& user) { user.backupCodes = digests; })) return;
  // The one answer that carries them; the console server wipes it once
  // sent. Built in place, so that no copy of the codes goes unwiped.
  Json body{{"user", call.segment}, {"codes", Json::array()}};
  Json& shown = body["codes"];
  for (const std::string& code : codes) shown.push_back(code);
  reply(call.answer, 200, body);
  for (Json& code : shown) {
    std::string& text = code.get_ref<std::string&>();
    secureWipe(text.data(), text.size());
  }
}

void resyncToken(Call& call) {
  if (!tokenSegment(call)) return;
  BodyFields fields;
  if (!bodyFields(call, {"first", "next"}, fields)) return;
  std::string first = fields["first"];
  std::string next = fields["next"];
  struct WipeBoth {
    std::string& first;
    std::string& next;
    ~WipeBoth() {
      secureWipe(first.data(), first.size());
      secureWipe(next.data(), next.size());
    }
  } wipe{first, next};
  const store::Origin origin{"console", call.request.peer, "", "", "", "", ""};
  store::AttemptReport report{};
  std::string error;
  const store::StoreStatus status = store::resyncAcrossTheDay(
      call.store, call.segment, store::attemptPasscode(first), store::attemptPasscode(next),
      call.key.ring(), call.context.clock, call.context.policy, &origin, report, error);
  if (status == store::StoreStatus::kNotFound) {
    call.outcome = "not found";
    refuse(call.answer, 404, "no such token");
    return;
  }
  if (!storeDone(call, status, "token")) return;
  const char* reason = store::reasonName(report.reason);
  switch (report.result) {
    case store::AttemptResult::kAccepted:
      reply(call.answer, 200,
            {{"token", call.segment},
             {"resynchronised", true},
             {"drift", report.driftAfter ? Json(*report.driftAfter) : Json(nullptr)}});
      return;
    case store::AttemptResult::kRejected:
      call.outcome = std::string("rejected (") + reason + ")";
      refuse(call.answer, 422,
             std::string("not resynchronised: ") + plainReason(reason) +
                 " Ask for the passcode shown now and the next one.");
      return;
    default:
      call.outcome = std::string("refused (") + reason + ")";
      refuse(call.answer, 409, std::string("not resynchronised: ") + plainReason(reason));
      return;
  }
}

}  // namespace quorvin::service::console
