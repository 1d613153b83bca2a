#include "store/export_line.h"

#include <charconv>
#include <sstream>

#include "src/primitives/base64.h"
#include "src/record/record_envelope.h"

namespace quorvin::store {
namespace {

bool readNumber(const std::string& name, const std::string& text, int64_t min,
                std::optional<int64_t>& value, std::string& error) {
  int64_t number = 0;
  if (value) {
    error = name + " appears twice";
    return false;
  }
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (text.empty() || ec != std::errc() || ptr != end || number < min) {
    error = name + " wants a whole number";
    return false;
  }
  value = number;
  return true;
}

}  // namespace

std::string exportLine(const TokenRow& row) {
  return row.token + " " + row.recordText + " floor=" + std::to_string(row.state.replayFloor) +
         " disabled=" + (row.state.disabled ? "1" : "0") +
         " failures=" + std::to_string(row.state.throttle.failures) +
         " last-failure=" + std::to_string(row.state.throttle.lastFailure) +
         // Only tokens with an enrolment carry its fields, so that other lines
         // read as before.
         (row.state.enrolment.expires != 0
              ? " pending-until=" + std::to_string(row.state.enrolment.expires)
              : std::string()) +
         (row.state.enrolment.confirmedAt != 0
              ? " confirmed=" + std::to_string(row.state.enrolment.confirmedAt)
              : std::string());
}

bool parseImportLine(std::string_view line, ImportLine& parsed, std::string& error) {
  parsed = ImportLine{};
  std::istringstream fields{std::string(line)};
  if (!(fields >> parsed.token) || !(fields >> parsed.recordText)) {
    error =
        "expected TOKEN RECORD [floor=N] [disabled=0|1] [failures=N] [last-failure=N]"
        " [pending-until=N] [confirmed=N]";
    return false;
  }
  std::string field;
  while (fields >> field) {
    const auto eq = field.find('=');
    const std::string name = field.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : field.substr(eq + 1);
    bool ok = true;
    if (eq == std::string::npos) {
      error = "unknown field " + field;
      ok = false;
    } else if (name == "floor") {
      ok = readNumber(name, value, INT64_MIN, parsed.replayFloor, error);
    } else if (name == "failures") {
      ok = readNumber(name, value, 0, parsed.failures, error);
    } else if (name == "last-failure") {
      ok = readNumber(name, value, 0, parsed.lastFailure, error);
    } else if (name == "pending-until") {
      ok = readNumber(name, value, 1, parsed.pendingUntil, error);
    } else if (name == "confirmed") {
      ok = readNumber(name, value, 1, parsed.confirmedAt, error);
    } else if (name == "disabled") {
      if (parsed.disabled) {
        error = "disabled appears twice";
        ok = false;
      } else if (value == "0" || value == "1") {
        parsed.disabled = value == "1";
      } else {
        error = "disabled wants 0 or 1";
        ok = false;
      }
    } else {
      error = "unknown field " + name;
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

TokenState stateOf(const ImportLine& parsed, const TokenRecord& record) {
  TokenState state = initialState(record);
  if (parsed.replayFloor) state.replayFloor = *parsed.replayFloor;
  if (parsed.disabled) state.disabled = *parsed.disabled;
  if (parsed.failures) state.throttle.failures = *parsed.failures;
  if (parsed.lastFailure) state.throttle.lastFailure = *parsed.lastFailure;
  if (parsed.pendingUntil) state.enrolment.expires = *parsed.pendingUntil;
  if (parsed.confirmedAt) state.enrolment.confirmedAt = *parsed.confirmedAt;
  return state;
}

bool isCanonicalRecordText(std::string_view text) {
  if (text.size() != kRecordTextLength) return false;
  uint8_t decoded[kRecordDecodeBufferSize] = {};
  char again[kRecordTextLength];
  if (base64Decode(text.data(), kRecordTextLength, decoded) !=
      static_cast<int32_t>(kSealedRecordSize))
    return false;
  base64Encode(decoded, kSealedRecordSize, again);
  return text == std::string_view(again, kRecordTextLength);
}

}  // namespace quorvin::store
