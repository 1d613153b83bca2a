#include "oath/oath_verify.h"

#include <cstring>
#include <limits>

#include "oath/hotp.h"
#include "oath/totp.h"
#include "src/primitives/secure.h"

namespace quorvin::oath {
namespace {

bool shapeFits(const OathRecord& record, std::string_view typed) {
  if (typed.size() != static_cast<std::size_t>(record.parameters.digits)) return false;
  for (const char c : typed)
    if (c < '0' || c > '9') return false;
  return true;
}

// True when the code of |counter| is |typed|, compared in constant time.
bool codeIs(const OathRecord& record, uint64_t counter, std::string_view typed) {
  char code[kCodeBufferSize];
  ScopedWipe<decltype(code)> wipe(code);
  if (!hotpCode(record.parameters.algorithm, record.parameters.digits, record.secret, record.secretSize,
                counter, code))
    return false;
  return constantTimeEqual(code, typed.data(), typed.size());
}

OathOutcome verifyTotp(const OathRecord& record, std::string_view typed, int64_t clockSeconds,
                       int32_t window) {
  OathOutcome outcome{OathVerdict::kRejected, record};
  const std::optional<uint64_t> now = totpStep(clockSeconds, record.parameters.period);
  if (!now) return outcome;
  const int64_t centre = static_cast<int64_t>(*now) + record.drift;
  // Every step of the window is tried, the first fresh match kept: a code
  // that also matches a spent step of the window is still a fresh one.
  int64_t fresh = kNoStep;
  bool spent = false;
  for (int64_t offset = -window; offset <= window; ++offset) {
    const int64_t step = centre + offset;
    if (step < 0) continue;
    const bool match = codeIs(record, static_cast<uint64_t>(step), typed);
    if (match && step > record.lastStep && fresh == kNoStep) fresh = step;
    if (match && step <= record.lastStep) spent = true;
  }
  if (fresh != kNoStep) {
    outcome.verdict = OathVerdict::kAccepted;
    outcome.record.lastStep = fresh;
    outcome.record.drift = static_cast<int32_t>(fresh - static_cast<int64_t>(*now));
  } else if (spent) {
    outcome.verdict = OathVerdict::kReplay;
  }
  return outcome;
}

OathOutcome verifyHotp(const OathRecord& record, std::string_view typed, int32_t lookAhead) {
  OathOutcome outcome{OathVerdict::kRejected, record};
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  uint64_t accepted = 0;
  bool found = false;
  // The counter after an accepted code must be representable: the last
  // counter value is never accepted.
  for (uint64_t i = 0; i <= static_cast<uint64_t>(lookAhead); ++i) {
    if (record.counter > kLast - 1 - i) break;
    const uint64_t counter = record.counter + i;
    if (codeIs(record, counter, typed) && !found) {
      found = true;
      accepted = counter;
    }
  }
  if (found) {
    outcome.verdict = OathVerdict::kAccepted;
    outcome.record.counter = accepted + 1;
    return outcome;
  }
  const uint64_t behind = record.counter < static_cast<uint64_t>(lookAhead) ? record.counter
                                                                            : static_cast<uint64_t>(lookAhead);
  bool spent = false;
  for (uint64_t i = 1; i <= behind; ++i) spent = codeIs(record, record.counter - i, typed) || spent;
  if (spent) outcome.verdict = OathVerdict::kReplay;
  return outcome;
}

}  // namespace

OathOutcome verifyOathCode(const OathRecord& record, std::string_view typed, int64_t clockSeconds,
                           const OathWindow& window) {
  if (!wellFormed(record) || !shapeFits(record, typed)) return {OathVerdict::kRejected, record};
  if (record.kind == OathKind::kTotp) {
    if (window.totpWindow < 0 || window.totpWindow > kMaxTotpWindow) return {OathVerdict::kRejected, record};
    return verifyTotp(record, typed, clockSeconds, window.totpWindow);
  }
  if (window.hotpLookAhead < 0 || window.hotpLookAhead > kMaxHotpLookAhead)
    return {OathVerdict::kRejected, record};
  return verifyHotp(record, typed, window.hotpLookAhead);
}

}  // namespace quorvin::oath
