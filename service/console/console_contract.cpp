/*
 * Reads the console's JSON bodies into named strings and puts the words of stored events into
 * plain sentences. A body may carry a password or a PIN, so its strings are overwritten once used:
 * parseFields wipes the parsed document on each way out, and BodyFields wipes the copies handed to
 * the caller when it goes out of scope. The two word lists at the end serve eventJson, which shows
 * their text beside the raw reason and result.
 */
#include "service/console/console_contract.h"

#include <nlohmann/json.hpp>

#include "service/json_shape.h"
#include "src/primitives/secure.h"

namespace quorvin::service::console {
namespace {

using Json = nlohmann::json;

void wipeText(std::string& text) {
  // Overwritten before clear(), which only sets the length to zero and would leave the characters
  // in the buffer.
  if (!text.empty()) secureWipe(text.data(), text.size());
  text.clear();
}

}  // namespace

// Runs however a handler returns, early refusals included. It reaches only the strings held here:
// a copy a handler makes elsewhere is that handler's to wipe.
BodyFields::~BodyFields() {
  for (auto& [name, value] : values) wipeText(value);
}

bool parseFields(std::string_view body, std::initializer_list<const char*> names,
                 BodyFields& fields, std::string& error) {
  // Must be declared before stringsWipe: locals are destroyed in reverse order, so the wipe still
  // finds the document alive.
  Json parsed;
  struct StringsWipe {
    Json& parsed;
    ~StringsWipe() {
      // A parse that failed may have left something other than an object, which has no named
      // strings to go through.
      if (!parsed.is_object()) return;
      for (auto& [name, value] : parsed.items())
        if (value.is_string()) wipeText(value.get_ref<std::string&>());
    }
  } stringsWipe{parsed};
  if (!parseShaped(body, parsed, error, "strings")) return false;
  // The first pass refuses a body with a field nobody asked for, before any value is copied; the
  // second, below, requires each wanted field. With "role" wanted, {"role":"admin","x":"1"} fails
  // here and {} fails there.
  for (const auto& [name, value] : parsed.items()) {
    bool known = false;
    for (const char* wanted : names) known = known || name == wanted;
    if (!known) {
      error = "unknown field";
      return false;
    }
  }
  for (const char* name : names) {
    const auto field = parsed.find(name);
    if (field == parsed.end() || !field->is_string()) {
      error = std::string("\"") + name + "\" must be a string";
      return false;
    }
    std::string& text = field->get_ref<std::string&>();
    // JSON can carry a NUL as an escape, and std::string keeps it, but code that reads the text as
    // a C string would stop there and see "abc" for "abc", NUL, "def".
    if (text.find('\0') != std::string::npos) {
      error = std::string("\"") + name + "\" holds a NUL";
      return false;
    }
    // A copy, because the parsed original is wiped on return. If a later field is refused, the
    // values copied so far stay in |fields| until its destructor wipes them.
    fields.values[name] = text;
  }
  return true;
}

const char* plainReason(std::string_view reason) {
  static const std::pair<const char*, const char*> words[] = {
      {"no match", "The passcode was wrong: it matched no minute near the token's clock."},
      {"replay", "The passcode had been used already."},
      {"malformed", "What was typed is not a passcode (eight digits)."},
      {"replay below the store's floor", "The passcode was one already used (a replay)."},
      {"throttled",
       "Refused without checking: too many failures in a row. It passes after the wait, or at "
       "once with an unlock."},
      {"disabled", "Refused: the token is disabled."},
      {"damaged",
       "The token's stored row is damaged or sealed under another key: reissue the token."},
      {"bound to another token",
       "The stored record belongs to another token (moved or copied): reissue the token."},
      {"rolled back", "The stored row is older than one already seen (a restored copy?)."},
      {"unknown token", "There is no such token."},
      {"pending", "The token's enrolment has not been confirmed yet."},
      {"enrolment expired", "The enrolment expired unconfirmed and the token was removed."},
      {"not pending", "A confirmation for a token that was not waiting for one."},
      {"wrong PIN", "The passcode was right, the PIN was wrong."},
      {"wrong PIN and passcode", "Both the PIN and the passcode were wrong."},
      {"no PIN set", "PINs are required and this token has none."},
      {"PIN given, none set", "A PIN was typed, but the token has none."},
      {"beyond the login window",
       "The token's clock has drifted: the holder was asked for the next passcode."},
      {"next passcode state expired", "The next passcode came too late."},
      {"next passcode state not valid", "The next-passcode answer was not one the service gave."},
      {"not the next passcode", "The second passcode was not the one right after the first."},
      {"backup code", "Logged in with one of the user's backup codes, now spent."},
      {"no usable token", "The user has no enabled, confirmed token to log in with."},
  };
  // The whole text must match, so "replay" and "replay below the store's floor" do not collide and
  // the table's order does not matter. An unlisted reason gets the general sentence and an empty
  // one an empty text, never a null pointer.
  for (const auto& [name, plain] : words)
    if (reason == name) return plain;
  return reason.empty() ? "" : "See the manual page for this reason.";
}

// A result not listed gives an empty text, unlike an unlisted reason, which points to the manual
// page.
const char* plainResult(std::string_view result) {
  if (result == "accepted") return "Logged in.";
  if (result == "confirmed") return "Enrolment confirmed.";
  if (result == "rejected") return "Refused.";
  if (result == "refused") return "Refused without checking.";
  if (result == "expired") return "The enrolment had expired.";
  if (result == "done") return "Done.";
  if (result == "not found") return "Nothing to act on.";
  return "";
}

}  // namespace quorvin::service::console
