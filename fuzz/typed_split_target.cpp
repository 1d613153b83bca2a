// Target: the service's split of a text typed at one prompt (RADIUS's
// User-Password, PAM's "typed"), the PIN in front of the passcode, for each
// shape a token's codes may have (store/typed_passcode.h), and the PAM
// module's check of such a text before it sends it (pam/passcode.h). The
// input is the typed text, any bytes.
//
// Invariants: for every shape, a split gives a PIN that is exactly the text
// before the passcode, and a passcode of the shape (6 or 8 digits, the
// digits of the tail without its one separator; a backup code, the tail as
// typed); a text that does not split gives no PIN and the whole as the
// passcode; whether a shape splits does not depend on what is in front of
// its tail. A text the module takes splits into some shape, and one that
// splits, held to a PIN's alphabet and length, is taken; the body it builds
// reads back as the text itself.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "pam/passcode.h"
#include "pam/service_call.h"
#include "store/typed_passcode.h"

namespace quorvin::fuzz {

int runTypedSplitInput(const uint8_t* data, std::size_t size) {
  using store::PasscodeShape;
  const std::string typed(reinterpret_cast<const char*>(data), size);
  bool any = false;
  for (const PasscodeShape shape : store::kShapeOrder) {
    store::TypedSplit split;
    store::typedPinSplit(typed, shape, split);
    QUORVIN_FUZZ_REQUIRE(split.split == store::typedSplitsInto(typed, shape));
    if (!split.split) {
      QUORVIN_FUZZ_REQUIRE(split.pin.empty() && split.passcode == typed);
      continue;
    }
    any = true;
    QUORVIN_FUZZ_REQUIRE(std::string_view(typed).starts_with(split.pin));
    const std::string_view tail = std::string_view(typed).substr(split.pin.size());
    // The tail alone splits alike, with no PIN: nothing in front decides.
    QUORVIN_FUZZ_REQUIRE(store::typedSplitsInto(tail, shape));
    if (shape == PasscodeShape::kBackupCode) {
      QUORVIN_FUZZ_REQUIRE(split.passcode == tail);
      QUORVIN_FUZZ_REQUIRE(tail.size() == 12 || tail.size() == 14);
      continue;
    }
    const std::size_t digits = shape == PasscodeShape::kEightDigits ? 8 : 6;
    QUORVIN_FUZZ_REQUIRE(split.passcode.size() == digits);
    for (const char c : split.passcode) QUORVIN_FUZZ_REQUIRE(c >= '0' && c <= '9');
    if (tail.size() == digits) {
      QUORVIN_FUZZ_REQUIRE(tail == split.passcode);
    } else {
      QUORVIN_FUZZ_REQUIRE(tail.size() == digits + 1);
      const std::size_t half = digits / 2;
      QUORVIN_FUZZ_REQUIRE(tail[half] == ' ' || tail[half] == '-');
      QUORVIN_FUZZ_REQUIRE(std::string(tail.substr(0, half)) + std::string(tail.substr(half + 1)) ==
                           split.passcode);
    }
  }
  QUORVIN_FUZZ_REQUIRE(store::typedIsBarePasscode(typed) ==
                       (any && [&] {
                         for (const PasscodeShape shape : store::kShapeOrder) {
                           store::TypedSplit split;
                           store::typedPinSplit(typed, shape, split);
                           if (split.split && split.pin.empty()) return true;
                         }
                         return false;
                       }()));

  // The module's side: the text up to its first NUL, as PAM hands it over.
  const std::string prompt = typed.substr(0, typed.find('\0'));
  pam::TypedText text;
  const bool taken = text.assign(prompt.c_str());
  if (!taken) {
    QUORVIN_FUZZ_REQUIRE(text.empty());
    return any ? 1 : 0;
  }
  QUORVIN_FUZZ_REQUIRE(text.view() == prompt && prompt.size() <= pam::kTypedLongest);
  bool splits = false;
  for (const PasscodeShape shape : store::kShapeOrder) splits = splits || store::typedSplitsInto(prompt, shape);
  QUORVIN_FUZZ_REQUIRE(splits);
  pam::RequestBody body;
  QUORVIN_FUZZ_REQUIRE(pam::buildTypedBody("alice", text, body));
  const nlohmann::json json =
      nlohmann::json::parse(std::string_view(body.text, body.size), nullptr, false);
  QUORVIN_FUZZ_REQUIRE(json.is_object() && json.value("typed", "") == prompt &&
                       !json.contains("pin") && !json.contains("passcode"));
  return 2;
}

}  // namespace quorvin::fuzz
