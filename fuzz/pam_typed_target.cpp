// Target (f): the PAM module reading what the holder typed at the prompt,
// the PIN and then the passcode (splitTyped), and the request body it builds
// of the two. The input is the typed text, up to its first NUL, as the PAM
// conversation hands it over.
//
// Invariants: a refused text leaves both halves empty; a split one gives 8
// digits of passcode (typed whole, or 4 + 4 with one space or hyphen) or a
// backup code (12 symbols, typed whole or 4 + 4 + 4 with spaces or hyphens,
// in either case; held in upper case), a PIN that is exactly the text before
// the passcode as typed, and a body that the
// service's parser reads back as those two: a PIN it would refuse (not
// UTF-8) is no PIN, and nothing is sent; and nothing leaks.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "pam/passcode.h"
#include "pam/service_call.h"

namespace quorvin::fuzz {

int runPamTypedInput(const uint8_t* data, std::size_t size) {
  using namespace quorvin::pam;
  std::string typed(reinterpret_cast<const char*>(data), size);
  typed.resize(typed.find('\0') == std::string::npos ? typed.size() : typed.find('\0'));
  PinText pin;
  PasscodeText passcode;
  if (!splitTyped(typed.c_str(), pin, passcode)) {
    QUORVIN_FUZZ_REQUIRE(pin.empty() && passcode.empty());
    return 1;
  }
  const std::string_view code = passcode.view();
  const std::string_view given = pin.view();
  QUORVIN_FUZZ_REQUIRE(std::string_view(typed).substr(0, given.size()) == given);
  const std::string_view tail = std::string_view(typed).substr(given.size());
  if (code.size() == pam::kBackupCodeSymbols) {
    // The tail without its separators, in upper case, is the code.
    const bool separated = tail.size() == pam::kBackupCodeSymbols + 2;
    QUORVIN_FUZZ_REQUIRE(separated || tail.size() == pam::kBackupCodeSymbols);
    std::string compact;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      if (separated && (i == 4 || i == 9)) {
        QUORVIN_FUZZ_REQUIRE(tail[i] == ' ' || tail[i] == '-');
        continue;
      }
      const char c = tail[i];
      QUORVIN_FUZZ_REQUIRE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
      compact.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    QUORVIN_FUZZ_REQUIRE(compact == code);
  } else {
    QUORVIN_FUZZ_REQUIRE(code.size() == pam::kPasscodeDigits);
    for (const char c : code) QUORVIN_FUZZ_REQUIRE(c >= '0' && c <= '9');
    const bool whole = tail == code;
    const bool grouped = tail.size() == pam::kPasscodeDigits + 1 &&
                         (tail[4] == ' ' || tail[4] == '-') && tail.substr(0, 4) == code.substr(0, 4) &&
                         tail.substr(5) == code.substr(4);
    QUORVIN_FUZZ_REQUIRE(whole || grouped);
  }

  RequestBody body;
  QUORVIN_FUZZ_REQUIRE(buildVerifyBody("alice", passcode, false, body, &pin));
  const nlohmann::json json =
      nlohmann::json::parse(std::string_view(body.text, body.size), nullptr, false);
  QUORVIN_FUZZ_REQUIRE(json.is_object() && json.value("passcode", "") == code);
  QUORVIN_FUZZ_REQUIRE(given.empty() ? !json.contains("pin") : json.value("pin", "") == given);
  return 0;
}

}  // namespace quorvin::fuzz
