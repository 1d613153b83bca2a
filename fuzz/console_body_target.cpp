// Target (i): a console request body as the console's API parses it
// (service/console/console_contract.h), from any bytes a browser or anyone
// else may send: as a login's, and as each other route's.
//
// Invariants: a body that parses holds exactly the route's string fields,
// with the values an independent parse of the same text gives and no NUL;
// one that does not says why. Returns 0 for a login body that parses, 1 for
// one refused.
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string_view>

#include "fuzz_support.h"
#include "service/console/console_contract.h"

namespace quorvin::fuzz {

namespace {

// The same checks for the fields of any route: a body that parses holds
// exactly |names| as strings, as an independent parse reads them, with no
// NUL; one that does not says why.
bool parsedAsIndependent(std::string_view body, std::initializer_list<const char*> names) {
  service::console::BodyFields fields;
  std::string error;
  if (!service::console::parseFields(body, names, fields, error)) {
    QUORVIN_FUZZ_REQUIRE(!error.empty());
    return false;
  }
  QUORVIN_FUZZ_REQUIRE(fields.values.size() == names.size());
  const nlohmann::json independent = nlohmann::json::parse(body, nullptr, false);
  QUORVIN_FUZZ_REQUIRE(independent.is_object() && independent.size() == names.size());
  for (const char* name : names) {
    QUORVIN_FUZZ_REQUIRE(independent.contains(name) && independent[name].is_string());
    QUORVIN_FUZZ_REQUIRE(independent[name].get<std::string>() == fields[name]);
    QUORVIN_FUZZ_REQUIRE(fields[name].find('\0') == std::string::npos);
  }
  return true;
}

}  // namespace

int runConsoleBodyInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Every other body the console takes goes through the same code, with the
  // fields of its route: a user's PIN, a resynchronisation's two passcodes,
  // a bulk change, a bulk enrolment's list, an account's.
  for (const auto names : {std::initializer_list<const char*>{"pin"}, {"first", "next"},
                           {"action", "tokens"}, {"list"}, {"role"}, {"password"},
                           {"name", "role", "token", "password"}})
    (void)parsedAsIndependent(body, names);
  return parsedAsIndependent(body, {"name", "password", "passcode"}) ? 0 : 1;
}

}  // namespace quorvin::fuzz
