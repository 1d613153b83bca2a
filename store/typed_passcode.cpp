#include "store/typed_passcode.h"

#include "src/primitives/secure.h"
#include "store/backup_codes.h"

namespace quorvin::store {
namespace {

bool digitsAt(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

bool separatorAt(std::string_view text, std::size_t at) {
  return text[at] == ' ' || text[at] == '-';
}

// The length of the passcode of |digits| digits that |typed| ends in, typed
// whole or in two halves with one separator between them; 0 for none. The
// two forms never read alike: the character before the last half is a
// separator in one and a digit in the other, whatever the PIN holds.
std::size_t digitsTail(std::string_view typed, std::size_t digits) {
  const std::size_t half = digits / 2;
  const std::size_t size = typed.size();
  if (size >= digits + 1 && separatorAt(typed, size - half - 1) &&
      digitsAt(typed, size - digits - 1, half) && digitsAt(typed, size - half, half))
    return digits + 1;
  if (size >= digits && digitsAt(typed, size - digits, digits)) return digits;
  return 0;
}

// Whether |text| is a backup code as typed (backup_codes.h), whole.
bool backupCodeAt(std::string_view text) {
  std::string code;
  const bool is = normaliseBackupCode(text, code);
  secureWipe(code.data(), code.size());
  return is;
}

// The length of the backup code |typed| ends in: three groups of four with a
// separator between them, or the twelve symbols alone; 0 for none.
std::size_t backupTail(std::string_view typed) {
  const std::size_t size = typed.size();
  constexpr std::size_t grouped = kBackupCodeLength + 2;
  if (size >= grouped && separatorAt(typed, size - 5) && separatorAt(typed, size - 10) &&
      backupCodeAt(typed.substr(size - grouped)))
    return grouped;
  if (size >= kBackupCodeLength && backupCodeAt(typed.substr(size - kBackupCodeLength)))
    return kBackupCodeLength;
  return 0;
}

std::size_t tailOf(std::string_view typed, PasscodeShape shape) {
  switch (shape) {
    case PasscodeShape::kEightDigits: return digitsTail(typed, 8);
    case PasscodeShape::kSixDigits: return digitsTail(typed, 6);
    case PasscodeShape::kBackupCode: return backupTail(typed);
  }
  return 0;
}

void wipe(std::string& text) {
  if (!text.empty()) secureWipe(text.data(), text.size());
  text.clear();
}

}  // namespace

TypedSplit::~TypedSplit() {
  wipe(pin);
  wipe(passcode);
}

bool shapeOfDigits(int digits, PasscodeShape& shape) {
  if (digits == 8) {
    shape = PasscodeShape::kEightDigits;
    return true;
  }
  if (digits == 6) {
    shape = PasscodeShape::kSixDigits;
    return true;
  }
  return false;
}

bool typedSplitsInto(std::string_view typed, PasscodeShape shape) {
  return tailOf(typed, shape) != 0;
}

bool typedIsBarePasscode(std::string_view typed) {
  for (const PasscodeShape shape : kShapeOrder)
    if (!typed.empty() && tailOf(typed, shape) == typed.size()) return true;
  return false;
}

void typedPinSplit(std::string_view typed, PasscodeShape shape, TypedSplit& out) {
  wipe(out.pin);
  wipe(out.passcode);
  const std::size_t tail = tailOf(typed, shape);
  out.split = tail != 0;
  if (!out.split) {
    out.passcode.assign(typed);
    return;
  }
  out.pin.assign(typed.substr(0, typed.size() - tail));
  const std::string_view code = typed.substr(typed.size() - tail);
  if (shape == PasscodeShape::kBackupCode) {
    out.passcode.assign(code);
    return;
  }
  // The digits alone, as the token's verifier takes them; reserved first,
  // so that no copy is left behind by a reallocation.
  out.passcode.reserve(tail);
  for (const char c : code)
    if (c >= '0' && c <= '9') out.passcode.push_back(c);
}

}  // namespace quorvin::store
