// Target (g): the state of a next-passcode answer as it comes back from a
// client (a JSON string, a RADIUS State), parsed and checked against a row
// binding under a fixed record key. The input is the state text itself.
//
// Invariants: only 96 lowercase hexadecimal digits parse as a token's state,
// only 112 as a user's; a parsed state written out again is the input; it
// holds exactly when it is the state the service makes for its step and
// expiry, and never for another token, nor a user's for another user.
// Returns 0 (not a state), 1 (a state that does not hold) or 2 (one that does).
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "store/next_passcode.h"
#include "store/user_next_passcode.h"

namespace quorvin::fuzz {
namespace {

constexpr RecordKey kStateKey{{0x00112233, 0x44556677, 0x8899aabb, 0xccddeeff}};
constexpr char kToken[] = "fuzz";
constexpr std::string_view kBinding =
    "0f1e2d3c4b5a69780f1e2d3c4b5a69780f1e2d3c4b5a69780f1e2d3c4b5a6978";
const std::string kUser = "fuzz-user";
const std::string kUserToken = kToken;
constexpr std::string_view kUserBinding =
    "78695a4b3c2d1e0f78695a4b3c2d1e0f78695a4b3c2d1e0f78695a4b3c2d1e0f";

int runUserState(std::string_view text) {
  store::UserNextPasscodeState state;
  if (!store::parseUserNextPasscodeState(text, state)) return 0;
  QUORVIN_FUZZ_REQUIRE(text.size() == store::kUserStateLength);
  QUORVIN_FUZZ_REQUIRE(text.find_first_not_of("0123456789abcdef") == std::string_view::npos);
  const store::UserStateRows rows{kUser, kUserToken, kBinding, kUserBinding};
  const bool named = store::userStateNames(kStateKey, kUser, kUserToken, state);
  const bool holds = store::checkUserNextPasscodeState(kStateKey, rows, state) ==
                     store::StateCheck::kHolds;
  QUORVIN_FUZZ_REQUIRE(!holds || named);
  const std::string made = userNextPasscodeStateSeed(state.step, state.expires);
  QUORVIN_FUZZ_REQUIRE(holds == (made == text));
  const std::string other = "fuzz-other";
  QUORVIN_FUZZ_REQUIRE(!store::userStateNames(kStateKey, other, kUserToken, state) || !named);
  QUORVIN_FUZZ_REQUIRE(store::checkUserNextPasscodeState(
                           kStateKey, store::UserStateRows{other, kUserToken, kBinding, kUserBinding},
                           state) == store::StateCheck::kInvalid);
  return holds ? 2 : 1;
}

}  // namespace

std::string nextPasscodeStateSeed(int64_t step, int64_t expires) {
  return store::makeNextPasscodeState(kStateKey, kToken, step, expires, kBinding);
}

std::string userNextPasscodeStateSeed(int64_t step, int64_t expires) {
  return store::makeUserNextPasscodeState(
      kStateKey, store::UserStateRows{kUser, kUserToken, kBinding, kUserBinding}, step, expires,
      true);
}

int runNextPasscodeStateInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  store::NextPasscodeState state;
  if (!store::parseNextPasscodeState(text, state)) return runUserState(text);
  QUORVIN_FUZZ_REQUIRE(text.size() == store::kNextPasscodeStateLength);
  QUORVIN_FUZZ_REQUIRE(text.find_first_not_of("0123456789abcdef") == std::string_view::npos);
  const bool holds = store::nextPasscodeStateHolds(kStateKey, kToken, state, kBinding);
  const std::string made = nextPasscodeStateSeed(state.step, state.expires);
  QUORVIN_FUZZ_REQUIRE(holds == (made == text));
  QUORVIN_FUZZ_REQUIRE(!store::nextPasscodeStateHolds(kStateKey, "fuzz2", state, kBinding));
  return holds ? 2 : 1;
}

}  // namespace quorvin::fuzz
