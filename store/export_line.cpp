#include "store/export_line.h"

#include "oath/oath_record_envelope.h"

#include <charconv>
#include <sstream>

#include "src/primitives/base64.h"
#include "src/record/record_envelope.h"
#include "store/token_id.h"
#include "store/user_row.h"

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

// The PHC text of an Argon2id hash: its prefix, and only the characters its
// parameters and unpadded Base64 use. Whether it verifies is for pinMatches,
// which fails closed; this keeps out what could never be one.
bool isPinHash(std::string_view text) {
  constexpr std::string_view kPrefix = "$argon2id$";
  if (text.size() > 256 || text.substr(0, kPrefix.size()) != kPrefix) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          c == '$' || c == '=' || c == ',' || c == '+' || c == '/'))
      return false;
  return true;
}

bool isOwnerName(std::string_view name) { return isValidTokenId(std::string(name)); }

// A label may hold spaces; in a line it is written with every byte that is
// not a printable ASCII character other than '%' as %XX.
std::string escapedLabel(const std::string& label) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : label) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && byte != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

bool unescapedLabel(const std::string& text, std::string& label) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  label.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      label.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    label.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return !label.empty() && label.size() <= kLongestLabel;
}

bool readText(const std::string& name, const std::string& text, bool (*valid)(std::string_view),
              std::optional<std::string>& value, std::string& error) {
  if (value) {
    error = name + " appears twice";
    return false;
  }
  if (!valid(text)) {
    error = name + " is not one the store writes";
    return false;
  }
  value = text;
  return true;
}

bool hasSpace(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

bool exportLine(const TokenRow& row, std::string& line, std::string& error) {
  const TokenState& state = row.state;
  // A value with a space or a control character in it would read back as
  // something else: such a row (which no writer of the store makes) is not
  // exported rather than cut.
  const struct {
    const char* name;
    const std::string& value;
  } texts[] = {{"the token id", row.token},
               {"the record text", row.recordText},
               {"last-wrong", state.throttle.lastWrong},
               {"pin", state.pin.hash}};
  for (const auto& text : texts)
    if (hasSpace(text.value)) {
      error = std::string(text.name) + " holds a space or a control character";
      return false;
    }
  // A line says the oldest form that holds it, so a token of no user and
  // no label still imports into a store of the version before users.
  const bool ofUser = !state.owner.empty() || !state.label.empty();
  line = row.token + " " + row.recordText + " format=" + (ofUser ? "3" : "2") +
         " floor=" + std::to_string(state.replayFloor) + " disabled=" +
         (state.disabled ? "1" : "0") + " failures=" + std::to_string(state.throttle.failures) +
         " last-failure=" + std::to_string(state.throttle.lastFailure);
  // The fields a row may not have are written only when it has them.
  if (!state.throttle.lastWrong.empty()) line += " last-wrong=" + state.throttle.lastWrong;
  if (state.enrolment.expires != 0)
    line += " pending-until=" + std::to_string(state.enrolment.expires);
  if (state.enrolment.confirmedAt != 0)
    line += " confirmed=" + std::to_string(state.enrolment.confirmedAt);
  if (state.pin.set()) line += " pin=" + state.pin.hash;
  if (state.pin.changedAt != 0) line += " pin-changed=" + std::to_string(state.pin.changedAt);
  if (state.generation != 0) line += " generation=" + std::to_string(state.generation);
  const ClockFix& fix = state.clock;
  if (fix.jumpFloor != 0 || fix.jumpStep != 0)
    line += " jump-floor=" + std::to_string(fix.jumpFloor) +
            " jump-step=" + std::to_string(fix.jumpStep);
  if (fix.spentFrom != 0 || fix.spentTo != 0)
    line += " spent-from=" + std::to_string(fix.spentFrom) +
            " spent-to=" + std::to_string(fix.spentTo);
  if (!state.owner.empty()) line += " owner=" + state.owner;
  if (!state.label.empty()) line += " label=" + escapedLabel(state.label);
  return true;
}

bool parseImportLine(std::string_view line, ImportLine& parsed, std::string& error) {
  parsed = ImportLine{};
  std::istringstream fields{std::string(line)};
  if (!(fields >> parsed.token) || !(fields >> parsed.recordText)) {
    error = "expected TOKEN RECORD [format=N] [floor=N] [disabled=0|1] [failures=N] ...";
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
    } else if (name == "format") {
      ok = readNumber(name, value, 1, parsed.format, error);
    } else if (name == "floor") {
      ok = readNumber(name, value, INT64_MIN, parsed.replayFloor, error);
    } else if (name == "failures") {
      ok = readNumber(name, value, 0, parsed.failures, error);
    } else if (name == "last-failure") {
      ok = readNumber(name, value, 0, parsed.lastFailure, error);
    } else if (name == "last-wrong") {
      ok = readText(name, value, readsAsLastWrong, parsed.lastWrong, error);
    } else if (name == "pending-until") {
      ok = readNumber(name, value, 1, parsed.pendingUntil, error);
    } else if (name == "confirmed") {
      ok = readNumber(name, value, 1, parsed.confirmedAt, error);
    } else if (name == "pin") {
      ok = readText(name, value, isPinHash, parsed.pinHash, error);
    } else if (name == "pin-changed") {
      ok = readNumber(name, value, 1, parsed.pinChanged, error);
    } else if (name == "generation") {
      ok = readNumber(name, value, 1, parsed.generation, error);
      // The store's counter stops well below the largest number.
      if (ok && *parsed.generation > (INT64_MAX >> 2)) {
        error = "generation is out of range";
        ok = false;
      }
    } else if (name == "jump-floor") {
      ok = readNumber(name, value, INT64_MIN, parsed.jumpFloor, error);
    } else if (name == "jump-step") {
      ok = readNumber(name, value, INT64_MIN, parsed.jumpStep, error);
    } else if (name == "spent-from") {
      ok = readNumber(name, value, INT64_MIN, parsed.spentFrom, error);
    } else if (name == "spent-to") {
      ok = readNumber(name, value, INT64_MIN, parsed.spentTo, error);
    } else if (name == "owner") {
      ok = readText(name, value, isOwnerName, parsed.owner, error);
    } else if (name == "label") {
      std::string label;
      ok = !parsed.label && unescapedLabel(value, label);
      if (ok)
        parsed.label = std::move(label);
      else
        error = parsed.label ? "label appears twice" : "label is not one the store writes";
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
      // Never skipped: a field this tool does not know is state it would drop.
      error = "unknown field " + name + " (not carried by this version)";
      ok = false;
    }
    if (!ok) return false;
  }
  // The clock fix's numbers come in pairs: half of one is a cut line.
  if (parsed.jumpFloor.has_value() != parsed.jumpStep.has_value() ||
      parsed.spentFrom.has_value() != parsed.spentTo.has_value()) {
    error = parsed.jumpFloor.has_value() != parsed.jumpStep.has_value()
                ? "jump-floor and jump-step come together"
                : "spent-from and spent-to come together";
    return false;
  }
  const int64_t format = parsed.format.value_or(1);
  if (format > kExportFormat) {
    error = "format " + std::to_string(format) + " is newer than this version reads (up to " +
            std::to_string(kExportFormat) + "): its fields could not all be carried";
    return false;
  }
  // From format 2 on a line is the whole row: a field that is always written
  // and missing is a cut line, not a new token's default.
  if (format >= 2) {
    const struct {
      const char* name;
      bool present;
    } always[] = {{"floor", parsed.replayFloor.has_value()},
                  {"disabled", parsed.disabled.has_value()},
                  {"failures", parsed.failures.has_value()},
                  {"last-failure", parsed.lastFailure.has_value()}};
    for (const auto& required : always)
      if (!required.present) {
        error = std::string(required.name) + " is missing (format " + std::to_string(format) +
                " writes it on every line)";
        return false;
      }
  }
  return true;
}

bool isUserLine(std::string_view line) { return line.rfind("user=", 0) == 0; }

bool exportUserLine(const UserRow& user, std::string& line, std::string& error) {
  for (const std::string* text : {&user.name, &user.throttle.lastWrong, &user.pin.hash})
    if (hasSpace(*text)) {
      error = "the user's row holds a space or a control character";
      return false;
    }
  line = "user=" + user.name + " format=3 failures=" + std::to_string(user.throttle.failures) +
         " last-failure=" + std::to_string(user.throttle.lastFailure);
  if (!user.throttle.lastWrong.empty()) line += " last-wrong=" + user.throttle.lastWrong;
  if (user.pin.set()) line += " pin=" + user.pin.hash;
  if (user.pin.changedAt != 0) line += " pin-changed=" + std::to_string(user.pin.changedAt);
  if (!user.backupCodes.empty()) {
    line += " backup-codes=";
    for (std::size_t i = 0; i < user.backupCodes.size(); ++i)
      line += (i == 0 ? "" : ",") + user.backupCodes[i];
  }
  if (user.generation != 0) line += " generation=" + std::to_string(user.generation);
  return true;
}

bool parseUserLine(std::string_view line, UserRow& user, std::string& error) {
  user = UserRow{};
  std::istringstream fields{std::string(line)};
  std::string word;
  fields >> word;
  user.name = word.substr(5);
  if (!isValidTokenId(user.name)) {
    error = "not a valid user name";
    return false;
  }
  std::optional<int64_t> format, failures, lastFailure, pinChanged, generation;
  std::optional<std::string> lastWrong, pinHash;
  bool codes = false;
  while (fields >> word) {
    const auto equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    bool ok = true;
    if (name == "format") ok = readNumber(name, value, 1, format, error);
    else if (name == "failures") ok = readNumber(name, value, 0, failures, error);
    else if (name == "last-failure") ok = readNumber(name, value, 0, lastFailure, error);
    else if (name == "last-wrong") ok = readText(name, value, readsAsLastWrong, lastWrong, error);
    else if (name == "pin") ok = readText(name, value, isPinHash, pinHash, error);
    else if (name == "pin-changed") ok = readNumber(name, value, 1, pinChanged, error);
    else if (name == "generation") ok = readNumber(name, value, 1, generation, error);
    else if (name == "backup-codes" && !codes) {
      codes = true;
      std::istringstream list(value);
      for (std::string digest; std::getline(list, digest, ',');) {
        if (digest.size() != 64 ||
            digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
          error = "backup-codes holds a digest the store does not write";
          return false;
        }
        user.backupCodes.push_back(digest);
      }
    } else {
      error = codes && name == "backup-codes"
                  ? "backup-codes appears twice"
                  : "unknown field " + name + " (not carried by this version)";
      ok = false;
    }
    if (!ok) return false;
  }
  if (format.value_or(0) != 3 || !failures || !lastFailure) {
    error = format.value_or(0) > kExportFormat ? "format is newer than this version reads"
            : !format                        ? "format is missing"
                                             : "failures and last-failure are missing";
    return false;
  }
  user.throttle = ThrottleState{*failures, *lastFailure, lastWrong.value_or("")};
  user.pin = TokenPin{pinHash.value_or(""), pinChanged.value_or(0)};
  user.generation = generation.value_or(0);
  return true;
}

TokenState stateOf(const ImportLine& parsed, const TokenRecord& record) {
  TokenState state = initialState(record);
  if (parsed.replayFloor) state.replayFloor = *parsed.replayFloor;
  if (parsed.disabled) state.disabled = *parsed.disabled;
  if (parsed.failures) state.throttle.failures = *parsed.failures;
  if (parsed.lastFailure) state.throttle.lastFailure = *parsed.lastFailure;
  if (parsed.lastWrong) state.throttle.lastWrong = *parsed.lastWrong;
  if (parsed.pendingUntil) state.enrolment.expires = *parsed.pendingUntil;
  if (parsed.confirmedAt) state.enrolment.confirmedAt = *parsed.confirmedAt;
  if (parsed.pinHash) state.pin.hash = *parsed.pinHash;
  if (parsed.pinChanged) state.pin.changedAt = *parsed.pinChanged;
  if (parsed.generation) state.generation = *parsed.generation;
  if (parsed.jumpFloor) state.clock.jumpFloor = *parsed.jumpFloor;
  if (parsed.jumpStep) state.clock.jumpStep = *parsed.jumpStep;
  if (parsed.spentFrom) state.clock.spentFrom = *parsed.spentFrom;
  if (parsed.spentTo) state.clock.spentTo = *parsed.spentTo;
  if (parsed.owner) state.owner = *parsed.owner;
  if (parsed.label) state.label = *parsed.label;
  return state;
}

namespace {

// An OATH token's sealed record (oath/oath_record_envelope.h): its prefix,
// then canonical Base64 of the sealed size.
bool isCanonicalOathText(std::string_view text) {
  constexpr std::size_t prefix = sizeof oath::kOathRecordPrefix - 1;
  constexpr std::size_t length = oath::kOathRecordTextLength - prefix;
  if (text.size() != oath::kOathRecordTextLength || !text.starts_with(oath::kOathRecordPrefix))
    return false;
  uint8_t decoded[oath::kOathSealedSize + 3] = {};
  char again[length];
  if (base64Decode(text.data() + prefix, length, decoded) !=
      static_cast<int32_t>(oath::kOathSealedSize))
    return false;
  base64Encode(decoded, oath::kOathSealedSize, again);
  return text.substr(prefix) == std::string_view(again, length);
}

}  // namespace

bool isCanonicalRecordText(std::string_view text) {
  if (text.starts_with(oath::kOathRecordPrefix)) return isCanonicalOathText(text);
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
