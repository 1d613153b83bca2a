// The shape every JSON request body of the service must have, checked while
// it is parsed: one object of scalars, each key once. Shared by the
// verification contract and the console's.
#pragma once

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>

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

// parseShaped parses |body| into |parsed|, which must be one object in the
// shape ShapeCheck keeps. On failure |error| says which rule the body
// breaks, |scalars| naming what its fields may hold ("strings"). Either way
// |parsed| may hold what was read of the body: the caller wipes its secrets
// there, from before the call, whatever it returns.
inline bool parseShaped(std::string_view body, nlohmann::json& parsed, std::string& error,
                        const char* scalars) {
  ShapeCheck shape;
  parsed = nlohmann::json::parse(
      body.begin(), body.end(),
      [&shape](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        return shape(depth, event, value);
      },
      false);
  if (shape.nested) {
    error = std::string("fields hold ") + scalars + ", not objects or arrays";
    return false;
  }
  if (shape.duplicate) {
    error = "a field appears twice";
    return false;
  }
  if (parsed.is_discarded() || !parsed.is_object()) {
    error = "the body is not a JSON object";
    return false;
  }
  return true;
}

}  // namespace quorvin::service
