// The console API's JSON contract: what its request bodies hold and how its
// events read in plain words. Nothing here touches the store or the
// network, so the fuzz target reaches all of it.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace quorvin::service::console {

// A body's fields, by name; fields named secret are wiped when it goes.
struct BodyFields {
  std::map<std::string, std::string> values;
  BodyFields() = default;
  BodyFields(const BodyFields&) = delete;
  BodyFields& operator=(const BodyFields&) = delete;
  ~BodyFields();
  const std::string& operator[](const std::string& name) const { return values.at(name); }
};

// parseFields reads |body| as one JSON object holding exactly the string
// fields |names| (each once, nothing else, nothing nested), in the shape the
// verification contract checks (json_shape.h). Every string of the parsed
// value is wiped before it is freed, so a password or passcode never lingers.
// On failure |error| names the field that is wrong, never its value.
bool parseFields(std::string_view body, std::initializer_list<const char*> names,
                 BodyFields& fields, std::string& error);

// plainReason explains an event's reason (the events table's words) for a
// help desk; plainResult does so for its result when it has no reason.
const char* plainReason(std::string_view reason);
const char* plainResult(std::string_view result);

}  // namespace quorvin::service::console
