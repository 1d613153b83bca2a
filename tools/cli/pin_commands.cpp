// pin set and pin clear: the holder's PIN, typed before the passcode at every
// login. Only its Argon2id hash reaches the store (store/pin.h).
#include <iostream>

#include "settings/pin_settings.h"
#include "tools/cli/context.h"
#include "tools/cli/secret_input.h"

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
  if (action == "clear") {
    RecordKey key;
    ScopedWipe<RecordKey> wipeKey(key);
    Store store;
    std::string error;
    if (!openForChange(context, key, store, error)) return fail(context, error);
    bool hadPin = false;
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
