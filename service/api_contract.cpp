#include "service/api_contract.h"

#include "service/json_shape.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "service/result_kinds.h"
#include "src/primitives/secure.h"
#include "store/pin.h"
#include "store/token_id.h"

namespace quorvin::service {
namespace {

using Json = nlohmann::json;

void wipeString(std::string& text) {
  if (!text.empty()) secureWipe(text.data(), text.size());
  text.clear();
}

// pamOriginField gives the member of |request| that the field |name| fills
// when it is one the PAM module sends of where a login came from.
std::string* pamOriginField(VerifyRequest& request, const std::string& name) {
  if (name == "pam_service") return &request.pamService;
  if (name == "pam_rhost") return &request.pamRhost;
  if (name == "pam_tty") return &request.pamTty;
  return nullptr;
}

}  // namespace

void wipeRequest(VerifyRequest& request) {
  wipeString(request.passcode);
  wipeString(request.pin);
  wipeString(request.next);
}

bool parseVerifyRequest(std::string_view body, VerifyRequest& request, std::string& error) {
  request = VerifyRequest{};
  Json parsed;
  // Whichever way the parse ends, the secrets' copies in the parsed value
  // are wiped before it is freed: an error found in one field must not leave
  // the passcode or the PIN of another in freed memory.
  struct SecretFieldsWipe {
    Json& parsed;
    ~SecretFieldsWipe() {
      if (!parsed.is_object()) return;
      for (const char* name : {"passcode", "typed", "pin", "next"})
        if (const auto field = parsed.find(name); field != parsed.end() && field->is_string())
          wipeString(field->get_ref<std::string&>());
    }
  } secretFieldsWipe{parsed};
  if (!parseShaped(body, parsed, error, "strings, booleans or numbers")) return false;
  bool passcodeSeen = false;
  for (auto& [name, value] : parsed.items()) {
    if (name == "token" || name == "user") {
      if (!value.is_string()) {
        error = "\"" + name + "\" must be a string";
        wipeRequest(request);
        return false;
      }
      // One of the two: a token, or a user whose tokens are all tried.
      if (!request.token.empty() || value.get_ref<const std::string&>().empty()) {
        error = "one of \"token\" and \"user\", not empty";
        wipeRequest(request);
        return false;
      }
      request.token = value.get<std::string>();
      request.forUser = name == "user";
    } else if (name == "passcode" || name == "typed") {
      if (!value.is_string()) {
        error = "\"" + name + "\" must be a string";
        wipeRequest(request);
        return false;
      }
      // One of the two: the passcode alone, or the whole text typed.
      if (passcodeSeen) {
        error = "one of \"passcode\" and \"typed\"";
        wipeRequest(request);
        return false;
      }
      passcodeSeen = true;
      std::string& text = value.get_ref<std::string&>();
      request.passcode = text;
      request.typed = name == "typed";
      wipeString(text);
    } else if (name == "pin") {
      if (!value.is_string()) {
        error = "\"pin\" must be a string";
        wipeRequest(request);
        return false;
      }
      std::string& text = value.get_ref<std::string&>();
      // A NUL would cut the PIN short where the store reads it.
      const bool fits = text.size() <= store::kPinLongest && text.find('\0') == std::string::npos;
      if (fits) request.pin = text;
      wipeString(text);
      if (!fits) {
        error = "\"pin\" must be at most " + std::to_string(store::kPinLongest) +
                " characters, without NUL";
        wipeRequest(request);
        return false;
      }
    } else if (name == "hashed") {
      if (!value.is_boolean()) {
        error = "\"hashed\" must be true or false";
        return false;
      }
      request.hashed = value.get<bool>();
    } else if (name == "window") {
      // Integers only; 1e3 and 2.0 are numbers of another kind in JSON's
      // grammar, and a window beyond 32 bits is not one the library knows.
      const bool whole = value.is_number_integer();
      const bool fits = whole && (value.is_number_unsigned()
                                      ? value.get<uint64_t>() <= uint64_t{INT32_MAX}
                                      : value.get<int64_t>() >= INT32_MIN &&
                                            value.get<int64_t>() <= INT32_MAX);
      if (!fits) {
        error = "\"window\" must be a whole number of time steps within 32 bits";
        wipeRequest(request);
        return false;
      }
      request.window = static_cast<int32_t>(value.get<int64_t>());
    } else if (name == "next") {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        error = "\"next\" must be a string: the passcode after \"passcode\"";
        wipeRequest(request);
        return false;
      }
      std::string& text = value.get_ref<std::string&>();
      request.next = text;
      wipeString(text);
    } else if (name == "state") {
      // Its content is judged under the token's row lock, with the key.
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        error = "\"state\" must be the text of a next_passcode answer";
        wipeRequest(request);
        return false;
      }
      request.state = value.get<std::string>();
    } else if (const auto field = pamOriginField(request, name); field != nullptr) {
      // Told by the PAM module of what the application said; text for the
      // event only, escaped and cut there (store/origin.h).
      if (!value.is_string()) {
        error = "\"" + name + "\" must be a string";
        wipeRequest(request);
        return false;
      }
      *field = value.get<std::string>();
      request.fromPam = true;
    } else {
      error = "unknown field";
      wipeRequest(request);
      return false;
    }
  }
  if (request.token.empty() || request.passcode.empty()) {
    error = request.token.empty() ? "\"token\" or \"user\" is missing"
                                  : "\"passcode\" or \"typed\" is missing";
    wipeRequest(request);
    return false;
  }
  // A typed text carries its PIN, is split as typed and is one passcode.
  if (request.typed && (!request.pin.empty() || parsed.contains("pin") || request.hashed ||
                        !request.next.empty())) {
    error = "\"typed\" goes without \"pin\", \"hashed\": true and \"next\"";
    wipeRequest(request);
    return false;
  }
  if (!isValidTokenId(request.token)) {
    error = std::string(request.forUser ? "\"user\"" : "\"token\"") + " must be " + kTokenIdRule;
    wipeRequest(request);
    return false;
  }
  return true;
}

bool isJsonContentType(std::string_view value) {
  const std::string_view type = value.substr(0, value.find(';'));
  std::string_view trimmed = type;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t'))
    trimmed.remove_suffix(1);
  const std::string_view wanted = kJsonContentType;
  return trimmed.size() == wanted.size() &&
         std::equal(trimmed.begin(), trimmed.end(), wanted.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

const char* outcomeName(Outcome outcome) { return resultKindOf(outcome).name; }

bool resultWordAlone(const VerifyOutcome& outcome) {
  return !(outcome.outcome == Outcome::kRefused && outcome.retryAfter > 0) &&
         outcome.outcome != Outcome::kNextPasscode && outcome.token.empty();
}

std::string resultBody(const VerifyOutcome& outcome) {
  // Most answers are the result's word alone, which needs no escaping: the
  // same text the JSON writer gives, without building a JSON object first.
  if (resultWordAlone(outcome)) return std::string(R"({"result":")") + outcomeName(outcome.outcome) + "\"}";
  Json body{{"result", outcomeName(outcome.outcome)}};
  if (outcome.outcome == Outcome::kRefused && outcome.retryAfter > 0)
    body["retry_after"] = outcome.retryAfter;
  if (outcome.outcome == Outcome::kNextPasscode) body["state"] = outcome.state;
  if (!outcome.token.empty()) body["token"] = outcome.token;
  return body.dump();
}

std::string errorBody(std::string_view message) {
  return Json{{"error", std::string(message)}}.dump();
}

}  // namespace quorvin::service
