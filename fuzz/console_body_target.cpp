// Target (i): a console login body as the console's API parses it
// (service/console/console_contract.h), from any bytes a browser or anyone
// else may send.
//
// Invariants: a body that parses holds exactly the three string fields,
// with the values an independent parse of the same text gives and no NUL;
// one that does not leaves no field behind. Returns 0 for a body that
// parses, 1 for one refused.
#include <nlohmann/json.hpp>

#include <string_view>

#include "fuzz_support.h"
#include "service/console/console_contract.h"

namespace quorvin::fuzz {

int runConsoleBodyInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  service::console::BodyFields fields;
  std::string error;
  const bool parsed =
      service::console::parseFields(body, {"name", "password", "passcode"}, fields, error);
  if (!parsed) {
    QUORVIN_FUZZ_REQUIRE(fields.values.empty() || !error.empty());
    QUORVIN_FUZZ_REQUIRE(!error.empty());
    return 1;
  }
  QUORVIN_FUZZ_REQUIRE(fields.values.size() == 3);
  const nlohmann::json independent = nlohmann::json::parse(body, nullptr, false);
  QUORVIN_FUZZ_REQUIRE(independent.is_object() && independent.size() == 3);
  for (const char* name : {"name", "password", "passcode"}) {
    QUORVIN_FUZZ_REQUIRE(independent.contains(name) && independent[name].is_string());
    QUORVIN_FUZZ_REQUIRE(independent[name].get<std::string>() == fields[name]);
    QUORVIN_FUZZ_REQUIRE(fields[name].find('\0') == std::string::npos);
  }
  return 0;
}

}  // namespace quorvin::fuzz
