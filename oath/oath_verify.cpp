#include "oath/oath_verify.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "oath/hotp.h"
#include "oath/totp.h"
#include "src/primitives/secure.h"

namespace quorvin::oath {
namespace {

constexpr uint64_t kMaxStep = uint64_t{1} << 62;

bool shapeFits(const OathRecord& record, std::string_view typed) {
  if (typed.size() != static_cast<std::size_t>(record.parameters.digits)) return false;
  for (const char c : typed)
    if (c < '0' || c > '9') return false;
  return true;
}

// The codes of |counters|, one keyed HMAC for all, each compared with
// |typed| in constant time; matches[i] tells whether counters[i]'s did.
// Every candidate is computed and compared, whichever matches.
std::vector<bool> matchesOf(const OathRecord& record, const std::vector<uint64_t>& counters, std::string_view typed) {
  std::vector<bool> matches(counters.size(), false);
  if (counters.empty()) return matches;
  std::vector<std::array<char, kCodeBufferSize>> codes(counters.size());
  auto* out = reinterpret_cast<char (*)[kCodeBufferSize]>(codes.data());
  if (hotpCodes(record.parameters.algorithm, record.parameters.digits, record.secret, record.secretSize,
                counters.data(), counters.size(), out)) {
    for (std::size_t i = 0; i < counters.size(); ++i)
      matches[i] = constantTimeEqual(codes[i].data(), typed.data(), typed.size());
  }
  secureWipe(codes.data(), codes.size() * kCodeBufferSize);
  return matches;
}

OathOutcome verifyTotp(const OathRecord& record, std::string_view typed, int64_t clockSeconds,
                       int32_t window) {
  OathOutcome outcome{OathVerdict::kRejected, record};
  const std::optional<uint64_t> now = totpStep(clockSeconds, record.parameters.period);
  // Steps past 2^62 (a clock some 10^11 years ahead) are refused, so that
  // the step, the drift and the window never overflow.
  if (!now || *now > kMaxStep) return outcome;
  const int64_t centre = static_cast<int64_t>(*now) + record.drift;
  std::vector<uint64_t> steps;
  for (int64_t offset = -window; offset <= window; ++offset)
    if (centre + offset >= 0) steps.push_back(static_cast<uint64_t>(centre + offset));
  const std::vector<bool> matches = matchesOf(record, steps, typed);
  // The first fresh match is kept: a code that also matches a spent step of
  // the window is still a fresh one.
  int64_t fresh = kNoStep;
  bool spent = false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const int64_t step = static_cast<int64_t>(steps[i]);
    if (matches[i] && step > record.lastStep && fresh == kNoStep) fresh = step;
    if (matches[i] && step <= record.lastStep) spent = true;
  }
  const int64_t drift = fresh - static_cast<int64_t>(*now);
  if (fresh != kNoStep && drift >= std::numeric_limits<int32_t>::min() && drift <= std::numeric_limits<int32_t>::max()) {
    outcome.verdict = OathVerdict::kAccepted;
    outcome.record.lastStep = fresh;
    outcome.record.drift = static_cast<int32_t>(drift);
  } else if (spent) {
    outcome.verdict = OathVerdict::kReplay;
  }
  return outcome;
}

OathOutcome verifyHotp(const OathRecord& record, std::string_view typed, int32_t lookAhead) {
  OathOutcome outcome{OathVerdict::kRejected, record};
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  // Ahead: the counter and |lookAhead| past it, but never the last counter
  // value, which would leave no next counter. Behind: the |lookAhead| just
  // spent, to tell a replay from a wrong code.
  std::vector<uint64_t> counters;
  for (uint64_t i = 0; i <= static_cast<uint64_t>(lookAhead) && record.counter <= kLast - 1 - i; ++i)
    counters.push_back(record.counter + i);
  const std::size_t ahead = counters.size();
  const uint64_t behind = std::min<uint64_t>(record.counter, static_cast<uint64_t>(lookAhead));
  for (uint64_t i = 1; i <= behind; ++i) counters.push_back(record.counter - i);
  const std::vector<bool> matches = matchesOf(record, counters, typed);
  for (std::size_t i = 0; i < ahead; ++i) {
    if (matches[i]) {
      outcome.verdict = OathVerdict::kAccepted;
      outcome.record.counter = counters[i] + 1;
      return outcome;
    }
  }
  for (std::size_t i = ahead; i < counters.size(); ++i)
    if (matches[i]) outcome.verdict = OathVerdict::kReplay;
  return outcome;
}

// The pair (i, i + 1) of the ascending consecutive |counters| whose codes
// are |first| and |second|, the one whose first is nearest |nearest|;
// nothing when none is. Each code is computed once and compared with both.
std::optional<std::size_t> pairAt(const OathRecord& record, const std::vector<uint64_t>& counters,
                                  std::string_view first, std::string_view second, uint64_t nearest) {
  std::vector<std::array<char, kCodeBufferSize>> codes(counters.size());
  auto* out = reinterpret_cast<char (*)[kCodeBufferSize]>(codes.data());
  std::optional<std::size_t> found;
  if (!counters.empty() && hotpCodes(record.parameters.algorithm, record.parameters.digits, record.secret,
                                     record.secretSize, counters.data(), counters.size(), out)) {
    uint64_t best = 0;
    for (std::size_t i = 0; i + 1 < counters.size(); ++i) {
      // Both compared whatever the first gave: the time tells neither.
      const bool firstMatches = constantTimeEqual(codes[i].data(), first.data(), first.size());
      const bool secondMatches =
          constantTimeEqual(codes[i + 1].data(), second.data(), second.size());
      const bool match = firstMatches && secondMatches;
      const uint64_t distance = counters[i] > nearest ? counters[i] - nearest : nearest - counters[i];
      if (match && (!found || distance < best)) {
        found = i;
        best = distance;
      }
    }
  }
  secureWipe(codes.data(), codes.size() * kCodeBufferSize);
  return found;
}

}  // namespace

OathOutcome resynchronizeOath(const OathRecord& record, std::string_view first, std::string_view second,
                              int64_t clockSeconds, int32_t searchWindow) {
  OathOutcome outcome{OathVerdict::kRejected, record};
  if (!wellFormed(record) || !shapeFits(record, first) || !shapeFits(record, second) || searchWindow < 0 ||
      searchWindow > kMaxResyncWindow)
    return outcome;
  std::vector<uint64_t> counters;
  if (record.kind == OathKind::kHotp) {
    constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
    for (uint64_t i = 0; i <= static_cast<uint64_t>(searchWindow) && record.counter <= kLast - 1 - i; ++i)
      counters.push_back(record.counter + i);
    const std::optional<std::size_t> at = pairAt(record, counters, first, second, record.counter);
    if (at) {
      outcome.verdict = OathVerdict::kAccepted;
      outcome.record.counter = counters[*at + 1] + 1;
    }
    return outcome;
  }
  const std::optional<uint64_t> now = totpStep(clockSeconds, record.parameters.period);
  if (!now || *now > kMaxStep) return outcome;
  for (int64_t offset = -searchWindow; offset <= searchWindow; ++offset)
    if (static_cast<int64_t>(*now) + offset >= 0) counters.push_back(static_cast<uint64_t>(static_cast<int64_t>(*now) + offset));
  const std::optional<std::size_t> at = pairAt(record, counters, first, second, *now);
  if (!at) return outcome;
  if (static_cast<int64_t>(counters[*at]) <= record.lastStep) {
    outcome.verdict = OathVerdict::kReplay;
    return outcome;
  }
  const int64_t step = static_cast<int64_t>(counters[*at + 1]);
  outcome.verdict = OathVerdict::kAccepted;
  outcome.record.lastStep = step;
  outcome.record.drift = static_cast<int32_t>(step - static_cast<int64_t>(*now));
  return outcome;
}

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
