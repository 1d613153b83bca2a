// pin set and pin clear: the holder's PIN, typed before the passcode at every
// login. Only its Argon2id hash reaches the store (store/pin.h).
#include <iostream>

#include "settings/pin_settings.h"
#include "tools/cli/context.h"
#include "tools/cli/secret_input.h"
#include "store/user_row.h"

namespace quorvin::tool {
namespace {

// Room for the longest PIN and stray white space.
constexpr std::size_t kPinLineLimit = 256;

}  // namespace

bool readPin(ToolContext& context, bool twice, std::string& pin, std::string& error) {
  return readTypedSecret(context, "PIN", twice, kPinLineLimit, pin, error);
}

int runPin(ToolContext& context, const Arguments& args) {
  const std::string& action = args.positional[0];
  const std::string& token = args.positional[1];
  if (action != "set" && action != "clear")
    return fail(context, "pin wants set or clear, then a token");
  // A name that owns tokens is a user: one PIN for all of them. A token of
  // no user keeps its own.
  bool owned = false;
  if (int status = 0; !ownsTokens(context, token, owned, status)) return status;
  if (action == "clear") {
    RecordKey key;
    ScopedWipe<RecordKey> wipeKey(key);
    Store store;
    std::string error;
    if (!openForChange(context, key, store, error)) return fail(context, error);
    bool hadPin = false;
    if (owned) {
      const int64_t now = context.now();
      if (changeUser(store, key, token,
                     [&](UserRow& user) {
                       hadPin = user.pin.set();
                       user.pin = TokenPin{{}, hadPin ? now : user.pin.changedAt};
                     },
                     error) != StoreStatus::kOk)
        return fail(context, error.empty() ? "the row of user " + token + " is damaged" : error);
      std::fprintf(context.out, hadPin ? "PIN of user %s cleared\n" : "user %s had no PIN\n",
                   token.c_str());
      return kExitOk;
    }
    switch (clearPin(store, key, token, context.now(), hadPin, error)) {
      case StoreStatus::kOk: break;
      case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
      case StoreStatus::kDamaged: return fail(context, damagedRowMessage(token));
      default: return fail(context, error);
    }
    std::fprintf(context.out, hadPin ? "PIN of %s cleared\n" : "%s had no PIN\n", token.c_str());
    return kExitOk;
  }

  PinPolicy policy;
  std::string error;
  if (!loadPinPolicy(policy, error)) return fail(context, error);
  if (const std::string* text = args.value("min-length")) {
    int64_t shortest = 0;
    if (!parseInteger(*text, 1, static_cast<int64_t>(kPinLongest), shortest))
      return fail(context, "--min-length wants a number from 1 to " + std::to_string(kPinLongest));
    policy.shortest = static_cast<std::size_t>(shortest);
  }
  if (const std::string* text = args.value("characters");
      text != nullptr && !parsePinCharacters(*text, policy.digitsOnly))
    return fail(context, "--characters wants digits or any");

  std::string pin;
  ScopedTextWipe wipePin(pin);
  if (!readPin(context, true, pin, error)) return fail(context, error);
  if (const std::string problem = pinPolicyProblem(policy, pin); !problem.empty())
    return fail(context, problem);
  std::string hash;
  if (!hashPin(pin, hash)) return fail(context, "the PIN could not be hashed (no memory or no random salt)");

  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  Store store;
  if (!openForChange(context, key, store, error)) return fail(context, error);
  if (owned) {
    const int64_t now = context.now();
    if (changeUser(store, key, token, [&](UserRow& user) { user.pin = TokenPin{hash, now}; },
                   error) != StoreStatus::kOk)
      return fail(context, error.empty() ? "the row of user " + token + " is damaged" : error);
    std::fprintf(context.out, "PIN of user %s set\n", token.c_str());
    return kExitOk;
  }
  switch (setPin(store, key, token, hash, context.now(), error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    case StoreStatus::kDamaged: return fail(context, damagedRowMessage(token));
    default: return fail(context, error);
  }
  std::fprintf(context.out, "PIN of %s set\n", token.c_str());
  return kExitOk;
}

}  // namespace quorvin::tool
