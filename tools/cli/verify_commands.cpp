// verify, sync, log and unlock: verifications through the store, their events
// and the failure count that throttles them.
#include <algorithm>
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/pin_settings.h"
#include "tools/cli/context.h"
#include "store/token_kind.h"
#include "store/user_row.h"
#include "tools/cli/secret_input.h"
#include "src/primitives/secure.h"

namespace quorvin::tool {
namespace {

// A passcode line holds 32 digits at most; room for stray white space.
constexpr std::size_t kPasscodeLineLimit = 256;

// A row of a kind this program does not link (an OATH token's, whose codes
// quorvin-oath links) reads as unreadable here.
bool unreadHere(const TokenRow& row) {
  return std::string_view(tokenKindOf(row).name) == "unreadable";
}

// reachesUnreadKind tells whether a verification of |name| reaches a row of
// a kind this program does not read: the token's own row, or, on the user
// path (a login for a user, or naming a token a user owns), any of the
// user's tokens. Only which rows exist is read, nothing is believed: the
// program that reads every kind checks the bindings.
bool reachesUnreadKind(Store& store, const std::string& name, bool asUser, bool& unread,
                       std::string& error) {
  unread = false;
  std::string user = asUser ? name : std::string();
  if (!asUser) {
    TokenRow row;
    switch (readToken(store, name, row, error)) {
      case StoreStatus::kOk: break;
      case StoreStatus::kNotFound: return true;
      default: return false;
    }
    unread = unreadHere(row);
    user = row.state.owner;
  }
  if (unread || user.empty()) return true;
  std::vector<TokenRow> rows;
  if (!userTokens(store, user, rows, error)) return false;
  unread = std::any_of(rows.begin(), rows.end(), unreadHere);
  return true;
}

int runAttempt(ToolContext& context, const Arguments& args, ExportKind kind) {
  const std::string& token = args.positional[0];
  std::string passcode = args.positional[1];
  if (args.has("with-pin") && passcode == "-")
    return fail(context, "--with-pin reads the PIN from standard input: give the passcode itself");
  ScopedTextWipe wipePasscode(passcode);
  ThrottlePolicy policy;
  PinPolicy pins;
  LoadedKeys keys;
  std::string error;
  if (!loadThrottlePolicy(policy, error) || !loadPinPolicy(pins, error) ||
      !loadKeys(context, keys, error))
    return fail(context, error);
  Store store;
  if (!openContextStore(context, StoreAccess::kChange, &keys.current, store, error))
    return fail(context, error);
  // A verification that reaches a standard OATH token runs where its codes
  // are linked: handed over, with the command line as it came and standard
  // input not yet read, so that a passcode or PIN given there goes with it.
  bool unread = false;
  if (!reachesUnreadKind(store, token, args.has("as-user"), unread, error))
    return fail(context, error);
  if (unread) {
    if (context.oath == nullptr)
      return fail(context, token + " reaches a token of a kind this program does not read "
                                   "(quorvin-oath verifies OATH tokens)");
    closeStore(store);
    return context.oath(context, args);
  }
  // "-" reads the passcode from standard input, out of other users' sight:
  // the form for scripts.
  if (std::string why;
      passcode == "-" &&
      !readOneLine(std::cin, stdinIsTerminal(), kPasscodeLineLimit, passcode, why))
    return fail(context, "PASSCODE -: " + why);
  // A passcode of the wrong form goes to the store like any other: the
  // library rejects it and the store counts it, as every front end must.
  const bool hashed = args.has("hashed");
  // Any size: the library reads every window over its largest as the
  // largest, and every negative one as the current minute only.
  int64_t window = 0;
  if (const std::string* text = args.value("window");
      text != nullptr && !parseClampedInteger(*text, -1, INT32_MAX, window))
    return fail(context, "--window wants a whole number of time steps");
  if (args.has("require-pin")) pins.required = true;
  // The PIN never comes from the command line: standard input, or the
  // terminal with its echo off. Standard input cannot carry both.
  std::string pin;
  ScopedTextWipe wipePin(pin);
  if (args.has("with-pin")) {
    if (!readPin(context, false, pin, error)) return fail(context, error);
  }
  if (const std::string warning = throttleWarning(policy); !warning.empty()) warn(context, warning);

  const Origin origin{"tool", {}, {}, {}, {}, {}, {}};
  Attempt attempt{kind, attemptPasscode(passcode), hashed, static_cast<int>(window), false,
                  pin.c_str(), pins.required};
  attempt.origin = &origin;
  AttemptReport report;
  switch (verifyAttempt(store, token, attempt, keys.ring(), context.clock(), policy, report, error,
                        args.has("as-user"))) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    default: return fail(context, error);
  }
  switch (report.result) {
    case AttemptResult::kAccepted: std::fprintf(context.out, "accepted\n"); return kExitOk;
    // A wrong PIN reads as a wrong passcode does; quorvin log tells them apart.
    case AttemptResult::kRejected: std::fprintf(context.out, "rejected\n"); return kExitRejected;
    case AttemptResult::kRefused:
      if (report.reason == AttemptReason::kDisabled) {
        std::fprintf(context.out, "refused: the token is disabled (enable re-enables it)\n");
      } else {
        std::fprintf(context.out, "refused: too many failures, retry in %lld s\n",
                     static_cast<long long>(report.secondsRefused));
      }
      return kExitRefused;
    case AttemptResult::kDamaged:
    case AttemptResult::kUnknownToken:
    case AttemptResult::kConfirmed:  // never a login's result
    case AttemptResult::kExpired:
    case AttemptResult::kNextPasscode: break;  // not offered here
  }
  if (report.reason == AttemptReason::kOtherToken)
    return fail(context, "the row of " + token +
                             " holds a record bound to another token; left as it was");
  return fail(context, damagedRowMessage(token));
}

// A missing drift prints as "-", so the text line keeps its shape and the gap cannot be mistaken
// for a drift of 0.
std::string driftText(const std::optional<int32_t>& drift) {
  return drift ? std::to_string(*drift) : std::string("-");
}

// parseSince reads --since: a duration back from |clock|'s now (a whole
// number and s, m, h or d) or a time as parseTime reads it.
bool parseSince(const std::string& text, const Clock& clock, int64_t& since) {
  static constexpr struct {
    char unit;
    int64_t seconds;
  } kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  for (const auto& unit : kUnits) {
    if (text.size() < 2 || text.back() != unit.unit) continue;
    int64_t count = 0;
    // Ten years back is as far as any log goes.
    if (!parseInteger(text.substr(0, text.size() - 1), 0, 3660 * 86400 / unit.seconds, count))
      return false;
    since = std::max<int64_t>(0, readClock(clock) - count * unit.seconds);
    return true;
  }
  return parseTime(text, since);
}

// originWord writes one origin field for a log line: " name=value", the value
// in double quotes (inner quotes escaped) when it holds a space or a quote,
// so that a line still splits into its fields. Stored values are one line
// of escaped text already (origin.h).
std::string originWord(const char* name, const std::string& value) {
  std::string word = std::string(" ") + name + "=";
  if (value.find_first_of(" \"") == std::string::npos) return word + value;
  word += '"';
  for (const char c : value) {
    if (c == '"') word += '\\';
    word += c;
  }
  return word + '"';
}

// originLine gives an event's origin as the end of its log line: the front
// end, then each field it told.
std::string originLine(const Origin& origin) {
  if (origin.frontEnd.empty() && origin.peer.empty()) return "";
  std::string line = "  via " + (origin.frontEnd.empty() ? std::string("-") : origin.frontEnd);
  const std::pair<const char*, const std::string*> fields[] = {
      {"peer", &origin.peer},       {"nas", &origin.nas},       {"station", &origin.station},
      {"service", &origin.service}, {"rhost", &origin.rhost}, {"tty", &origin.tty}};
  for (const auto& [name, value] : fields)
    if (!value->empty()) line += originWord(name, *value);
  return line;
}

// consoleLine gives a console action's event its who and what.
std::string consoleLine(const ConsoleAction& action) {
  if (action.account.empty() && action.action.empty()) return "";
  std::string line;
  const std::pair<const char*, const std::string*> fields[] = {{"account", &action.account},
                                                               {"role", &action.role},
                                                               {"action", &action.action},
                                                               {"target", &action.target}};
  for (const auto& [name, value] : fields)
    if (!value->empty()) line += originWord(name, *value);
  return line;
}

}  // namespace

int runVerify(ToolContext& context, const Arguments& args) {
  return runAttempt(context, args, ExportKind::kLogin);
}

// Differs from runVerify in the kind alone; the kind is passed on to the store with the attempt.
int runSync(ToolContext& context, const Arguments& args) {
  return runAttempt(context, args, ExportKind::kResync);
}

int runLog(ToolContext& context, const Arguments& args) {
  EventFilter filter;
  if (const std::string* text = args.value("limit");
      text != nullptr && !parseInteger(*text, 1, INT32_MAX, filter.limit))
    return fail(context, "--limit wants a positive number");
  if (const std::string* text = args.value("since");
      text != nullptr && !parseSince(*text, context.clock(), filter.since))
    return fail(context,
                "--since wants a duration back from now (30m, 1h, 2d) or a time "
                "(2024-05-01T12:00:00Z)");
  filter.failedOnly = args.has("failed");
  Store store;
  std::string error;
  if (!openContextStore(context, StoreAccess::kRead, nullptr, store, error))
    return fail(context, error);
  std::vector<Event> events;
  if (!args.positional.empty()) filter.token = args.positional[0];
  if (!readEvents(store, filter, events, error)) return fail(context, error);
  if (args.has("json")) {
    const auto drift = [](const std::optional<int32_t>& value) {
      return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    const auto text = [](const std::string& value) {
      return value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value);
    };
    nlohmann::json out = nlohmann::json::array();
    for (const Event& event : events) {
      const Origin& origin = event.origin;
      out.push_back({{"time", formatTime(event.time)},
                     {"token", event.token},
                     {"export", event.exportName},
                     {"result", event.result},
                     {"reason", text(event.reason)},
                     {"drift_before", drift(event.driftBefore)},
                     {"drift_after", drift(event.driftAfter)},
                     {"front_end", text(origin.frontEnd)},
                     {"peer", text(origin.peer)},
                     {"nas", text(origin.nas)},
                     {"calling_station", text(origin.station)},
                     {"pam_service", text(origin.service)},
                     {"pam_rhost", text(origin.rhost)},
                     {"pam_tty", text(origin.tty)},
                     {"user", text(event.user)},
                     {"console_account", text(event.console.account)},
                     {"console_role", text(event.console.role)},
                     {"console_action", text(event.console.action)},
                     {"console_target", text(event.console.target)}});
    }
    std::fprintf(context.out, "%s\n", out.dump(2).c_str());
    return kExitOk;
  }
  for (const Event& event : events) {
    // A login for a user names it beside the token, in one word (no token id
    // holds a parenthesis): "alice-phone(alice)".
    const std::string who =
        event.user.empty() || event.user == event.token ? event.token
                                                        : event.token + "(" + event.user + ")";
    std::fprintf(context.out, "%s  %s  %s  %-8s  drift %s -> %s%s%s%s\n",
                 formatTime(event.time).c_str(), who.c_str(), event.exportName.c_str(),
                 event.result.c_str(), driftText(event.driftBefore).c_str(),
                 driftText(event.driftAfter).c_str(), event.reason.empty() ? "" : "  ",
                 event.reason.c_str(), (originLine(event.origin) + consoleLine(event.console)).c_str());
  }
  return kExitOk;
}

int runUnlock(ToolContext& context, const Arguments& args) {
  const std::string& token = args.positional[0];
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  Store store;
  std::string error;
  bool owned = false;
  if (int status = 0; !ownsTokens(context, token, owned, status)) return status;
  if (!openForChange(context, key, store, error)) return fail(context, error);
  int64_t cleared = 0;
  if (owned) {
    // A user's one failure count, whichever of its tokens it came from.
    if (changeUser(store, key, token,
                   [&](UserRow& user) {
                     cleared = user.throttle.failures;
                     user.throttle = ThrottleState{0, 0, {}};
                   },
                   error) != StoreStatus::kOk)
      return fail(context, error.empty() ? "the row of user " + token + " is damaged" : error);
    std::fprintf(context.out, "unlocked user %s: %s cleared\n", token.c_str(),
                 counted(static_cast<long long>(cleared), "failure", "failures").c_str());
    return kExitOk;
  }
  switch (unlockToken(store, key, token, cleared, error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    case StoreStatus::kDamaged: return fail(context, damagedRowMessage(token));
    default: return fail(context, error);
  }
  std::fprintf(context.out, "unlocked %s: %s cleared\n", token.c_str(),
               counted(static_cast<long long>(cleared), "failure", "failures").c_str());
  return kExitOk;
}

}  // namespace quorvin::tool
