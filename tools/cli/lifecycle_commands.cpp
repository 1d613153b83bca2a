// A token's life in the store beside its record: list, delete, disable and
// enable; and the store's own upkeep: prune old events, upgrade the schema.
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/cli/context.h"
#include "src/primitives/secure.h"

namespace quorvin::tool {
namespace {

// Days are bounded so that the cut-off stays a time the clock can name.
constexpr int64_t kLongestPruneDays = 100 * 366;
constexpr int64_t kPruneBatch = 1000;

int setFlag(ToolContext& context, const Arguments& args, bool disabled) {
  const std::string& token = args.positional[0];
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  Store store;
  std::string error;
  if (!openForChange(context, key, store, error)) return fail(context, error);
  switch (setDisabled(store, key, token, disabled, error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    case StoreStatus::kDamaged: return fail(context, damagedRowMessage(token));
    default: return fail(context, error);
  }
  std::fprintf(context.out, "%s %s\n", disabled ? "disabled" : "enabled", token.c_str());
  return kExitOk;
}

// openForUpkeep opens the store for a change that needs no record key, with
// the key when one is configured: upgrading an older store needs it.
bool openForUpkeep(ToolContext& context, Store& store, std::string& error) {
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  std::string ignored;
  const bool keyed = loadKey(context, key, ignored);
  return openContextStore(context, StoreAccess::kChange, keyed ? &key : nullptr, store, error);
}

}  // namespace

int runList(ToolContext& context, const Arguments& args) {
  ThrottlePolicy policy;
  Store store;
  std::string error;
  if (!loadThrottlePolicy(policy, error) ||
      !openContextStore(context, StoreAccess::kRead, nullptr, store, error))
    return fail(context, error);
  std::vector<TokenRow> rows;
  std::map<std::string, int64_t> accepted;
  if (!listTokens(store, rows, error) || !lastAcceptances(store, accepted, error))
    return fail(context, error);
  // A token of no user is its own; a label matches in any case.
  const auto userOf = [](const TokenRow& row) {
    return row.state.owner.empty() ? row.token : row.state.owner;
  };
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  if (const std::string* user = args.value("user"); user != nullptr)
    std::erase_if(rows, [&](const TokenRow& row) { return userOf(row) != *user; });
  if (const std::string* label = args.value("label"); label != nullptr)
    std::erase_if(rows, [&](const TokenRow& row) {
      return lower(row.state.label).find(lower(*label)) == std::string::npos;
    });
  const int64_t now = context.now();
  // When the token last logged in, as inspect shows it from the record: the
  // event log holds the same clock reading and needs no key. The floor (the
  // token's time step of that passcode) is not a time of day: a drifted token's
  // minute is not the server's.
  const auto lastAccept = [&accepted](const TokenRow& row) {
    const auto found = accepted.find(row.token);
    return found != accepted.end() ? formatTime(found->second) : std::string();
  };
  const auto refusedUntil = [&](const TokenRow& row) {
    const int64_t refused = secondsRefused(policy, row.state.throttle, now);
    return refused > 0 ? formatTime(now + refused) : std::string();
  };

  const auto timeOrEmpty = [](int64_t seconds) {
    return seconds == 0 ? std::string() : formatTime(seconds);
  };

  if (args.has("json")) {
    nlohmann::json out = nlohmann::json::array();
    const auto orNull = [](const std::string& text) {
      return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
    };
    for (const TokenRow& row : rows)
      out.push_back({{"token", row.token},
                     {"disabled", row.state.disabled},
                     {"bound", !row.binding.empty()},
                     {"failures", row.state.throttle.failures},
                     {"refused_until", orNull(refusedUntil(row))},
                     {"last_accept", orNull(lastAccept(row))},
                     {"replay_floor", row.state.replayFloor},
                     {"pending", row.state.enrolment.pending()},
                     {"enrol_expires", orNull(timeOrEmpty(row.state.enrolment.expires))},
                     {"enrol_expired", row.state.enrolment.pending() &&
                                           now >= row.state.enrolment.expires},
                     {"confirmed_at", orNull(timeOrEmpty(row.state.enrolment.confirmedAt))},
                     {"pin", row.state.pin.set()},
                     {"pin_changed", orNull(timeOrEmpty(row.state.pin.changedAt))},
                     {"user", userOf(row)},
                     {"label", orNull(row.state.label)}});
    std::fprintf(context.out, "%s\n", out.dump(2).c_str());
    return kExitOk;
  }
  for (const TokenRow& row : rows) {
    const Enrolment& enrolment = row.state.enrolment;
    const std::string state = row.binding.empty()                         ? "unbound"
                              : row.state.disabled                       ? "disabled"
                              : enrolment.pending() && now >= enrolment.expires ? "expired"
                              : enrolment.pending()                      ? "pending"
                                                                         : "enabled";
    const std::string accept = lastAccept(row);
    const std::string refused = refusedUntil(row);
    // An enrolment, when there is one: until when it waits (or since when it
    // has expired: wiped at its next attempt), or when it was confirmed.
    const std::string enrolled =
        enrolment.pending()
            ? std::string(now >= enrolment.expires ? "  enrolment expired " : "  pending until ") +
                  formatTime(enrolment.expires)
        : enrolment.confirmedAt != 0 ? "  confirmed " + formatTime(enrolment.confirmedAt)
                                     : std::string();
    // Whether a PIN is set and since when; never the PIN, nor its hash.
    const std::string pin =
        row.state.pin.set() ? "  PIN set " + formatTime(row.state.pin.changedAt)
        : row.state.pin.changedAt != 0 ? "  PIN cleared " + formatTime(row.state.pin.changedAt)
                                       : std::string();
    // A user or a label only where the token has one: lines of tokens of no
    // user read as they always did.
    const std::string owned =
        (row.state.owner.empty() ? std::string() : "  user " + row.state.owner) +
        (row.state.label.empty() ? std::string() : "  label \"" + row.state.label + "\"");
    std::fprintf(context.out, "%s  %s  failures %lld  refused until %s  last accept %s%s%s%s\n",
                 row.token.c_str(), state.c_str(),
                 static_cast<long long>(row.state.throttle.failures),
                 refused.empty() ? "-" : refused.c_str(),
                 !accept.empty()                ? accept.c_str()
                 : row.state.replayFloor == 0 ? "never"
                                                : "not in the event log",
                 enrolled.c_str(), pin.c_str(), owned.c_str());
  }
  return kExitOk;
}

int runDelete(ToolContext& context, const Arguments& args) {
  const std::string& token = args.positional[0];
  Store store;
  std::string error;
  if (!openForUpkeep(context, store, error)) return fail(context, error);
  switch (deleteToken(store, token, error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    default: return fail(context, error);
  }
  std::fprintf(context.out, "deleted %s; its events stay\n", token.c_str());
  return kExitOk;
}

int runDisable(ToolContext& context, const Arguments& args) { return setFlag(context, args, true); }

int runEnable(ToolContext& context, const Arguments& args) { return setFlag(context, args, false); }

int runPrune(ToolContext& context, const Arguments& args) {
  const std::string* text = args.value("older-than");
  int64_t days = 0;
  if (text == nullptr) return fail(context, "--older-than DAYS is required");
  if (!parseInteger(*text, 0, kLongestPruneDays, days))
    return fail(context, "--older-than wants a whole number of days from 0 to " +
                             std::to_string(kLongestPruneDays));
  Store store;
  std::string error;
  if (!openForUpkeep(context, store, error)) return fail(context, error);
  const int64_t before = context.now() - days * 86400;
  int64_t deleted = 0;
  if (!pruneEvents(store, before, kPruneBatch, deleted, error)) return fail(context, error);
  std::fprintf(context.out, "pruned %lld events from before %s\n", static_cast<long long>(deleted),
               formatTime(before).c_str());
  return kExitOk;
}

int runUpgrade(ToolContext& context, const Arguments&) {
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  Store store;
  std::string error;
  if (!openForChange(context, key, store, error)) return fail(context, error);
  std::fprintf(context.out, "the store is at schema version %d\n", kSchemaVersion);
  return store.leftUnbound.empty() ? kExitOk : kExitRejected;
}

}  // namespace quorvin::tool
