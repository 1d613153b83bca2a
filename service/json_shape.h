// The shape every JSON request body of the service must have, checked while
// it is parsed: one object of scalars, each key once. Shared by the
// verification contract and the console's.
#pragma once

#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace quorvin::service {

// A parser callback that keeps the top level an object of scalars and sees
// every key of it once: a nested value or a repeated key ends the parse.
struct ShapeCheck {
  std::set<std::string> keys;
  bool duplicate = false;
  bool nested = false;

  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth > 0) {
      nested = true;
      return false;
    }
    if (event == Event::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
      duplicate = true;
      return false;
    }
    return true;
  }
};

}  // namespace quorvin::service
