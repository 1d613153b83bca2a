#include "oath/oath_token_kind.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "oath/oath_record_envelope.h"
#include "oath/oath_verify.h"
#include "oath/hotp.h"
#include "oath/totp.h"
#include "src/primitives/secure.h"
#include "store/clock_fix.h"

namespace quorvin::oath {
namespace {

using store::KindAnswer;
using store::KindCall;
using store::KindVerdict;
using store::NewRecord;

// The store's position of a record: the TOTP step of its last accepted code,
// or for HOTP the counter past it, so that every acceptance lies above the
// floor the one before it left (the counter of a new token's first code is 0).
int64_t positionOf(const OathRecord& record) {
  if (record.kind == OathKind::kHotp) return static_cast<int64_t>(record.counter);
  return record.lastStep == kNoStep ? 0 : record.lastStep;
}

OathWindow windowOf(const OathRecord& record, ExportKind kind, int window, int32_t lookAhead) {
  OathWindow w;
  if (kind == ExportKind::kResync) {
    w.totpWindow = resyncTotpSteps(record.parameters.period);
    w.hotpLookAhead = kMaxHotpLookAhead;
    return w;
  }
  // A caller's narrower window narrows both; a negative one is the current
  // step or the next counter only.
  w.totpWindow = window < 0 ? 0 : window == 0 ? kLoginSteps : std::min<int32_t>(window, kLoginSteps);
  const int32_t ahead = std::clamp<int32_t>(lookAhead, 0, store::kLongestHotpLookAhead);
  w.hotpLookAhead = window < 0 ? 0 : window == 0 ? ahead : std::min<int32_t>(window, ahead);
  return w;
}

struct Judged {
  bool opened = false;
  OathVerdict verdict = OathVerdict::kRejected;
  bool malformed = false;
  int32_t driftBefore = 0;
};

// judge opens |call|'s record and checks its passcode; |after| is the record
// to store (moved on acceptance, as it was otherwise).
Judged judge(const RecordKey& key, const Clock& clock, ExportKind kind, std::string_view text,
             const char* passcode, bool hashed, int window, OathRecord& after,
             int32_t lookAhead = kLoginLookAhead) {
  Judged judged;
  OathRecord record;
  if (!openRow(key, text, record)) return judged;
  judged.opened = true;
  judged.driftBefore = record.drift;
  const std::string_view typed(passcode);
  const std::size_t digits = static_cast<std::size_t>(record.parameters.digits);
  judged.malformed = hashed || typed.size() != digits ||
                     !std::all_of(typed.begin(), typed.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (judged.malformed) {
    // Paid for as a wrong code is, so that the shape is not told by the time.
    (void)verifyOathCode(record, std::string(digits, '0'), readClock(clock),
                         windowOf(record, kind, window, lookAhead));
    after = record;
    return judged;
  }
  OathOutcome outcome =
      verifyOathCode(record, typed, readClock(clock), windowOf(record, kind, window, lookAhead));
  judged.verdict = outcome.verdict;
  after = outcome.verdict == OathVerdict::kAccepted ? outcome.record : record;
  return judged;
}

KindVerdict verifyOath(const KindCall& call, NewRecord& out) {
  KindVerdict verdict;
  OathRecord after;
  const Judged judged = judge(call.key, call.clock, call.kind, call.recordText, call.passcode,
                              call.hashed, call.window, after, call.hotpLookAhead);
  if (!judged.opened) return verdict;
  // Sealed again with a fresh nonce either way: a counted rejection changes
  // the row's text, as the Quorvin record's count does.
  out.text = sealForRow(call.key, after);
  if (out.text.empty()) return verdict;
  verdict.verdict.driftBefore = judged.driftBefore;
  verdict.verdict.driftAfter = after.drift;
  verdict.verdict.positionAfter = positionOf(after);
  if (judged.verdict == OathVerdict::kAccepted) {
    verdict.answer = KindAnswer::kAccepted;
    verdict.verdict.outcome = Outcome::kAccepted;
    verdict.verdict.reason = RejectReason::kNone;
  } else {
    verdict.answer = KindAnswer::kRejected;
    verdict.verdict.outcome = Outcome::kRejected;
    verdict.verdict.reason = judged.malformed                        ? RejectReason::kMalformed
                             : judged.verdict == OathVerdict::kReplay ? RejectReason::kReplay
                                                                      : RejectReason::kNoMatch;
  }
  return verdict;
}

bool countOathRejection(const RecordKey& key, const Clock&, std::string& recordText) {
  OathRecord record;
  if (!openRow(key, recordText, record)) return false;
  std::string again = sealForRow(key, record);
  if (again.empty()) return false;
  recordText.swap(again);
  return true;
}

void searchOathDay(store::ResyncSearch& search, const Clock& clock) {
  OathRecord after;
  const Judged judged = judge(*search.key, clock, ExportKind::kResync, search.recordText,
                              search.passcode, search.hashed, 0, after);
  search.matched = judged.opened && !judged.malformed && judged.verdict == OathVerdict::kAccepted;
  search.position = search.matched ? positionOf(after) : 0;
}

void payOathRefusal(const RecordKey& key, const Clock& clock, const char* passcode, bool hashed,
                    const char* recordText) {
  if (recordText == nullptr) {
    store::quorvinTokenKind().payRefusal(key, clock, passcode, hashed, nullptr);
    return;
  }
  OathRecord after;
  (void)judge(key, clock, ExportKind::kLogin, recordText, passcode, hashed, 0, after);
}

bool opensOath(const RecordKey& key, const std::string& recordText) {
  OathRecord record;
  return openRow(key, recordText, record);
}

bool resealOath(const RecordKey& from, const RecordKey& to, int64_t, std::string& recordText) {
  OathRecord record;
  if (!openRow(from, recordText, record)) return false;
  std::string again = sealForRow(to, record);
  if (again.empty()) return false;
  recordText.swap(again);
  return true;
}

// The way back after a clock fix (store/clock_fix.h) for a TOTP token: the
// codes of the steps within the day a resynchronisation searches, one keyed
// HMAC for all, each pair compared in constant time; the record moved to the
// pair's second step, its floor and drift there. An HOTP token has no clock:
// its counter only moves on, so it has no way back.
store::KindAnswer stepBackOath(const store::StepBackCall& call, store::StepBackFound& found,
                               NewRecord& out) {
  found = store::StepBackFound{};
  OathRecord record;
  if (!openRow(call.key, call.recordText, record)) return KindAnswer::kUnreadable;
  found.driftBefore = found.driftAfter = record.drift;
  if (record.kind != OathKind::kTotp) {
    found.noWayBack = true;
    return KindAnswer::kRejected;
  }
  // A half left out (the dialogue's, store/token_kind.h) is no passcode to
  // match; both left out match nothing.
  if (call.first == nullptr && call.next == nullptr) return KindAnswer::kRejected;
  const std::string_view first(call.first != nullptr ? call.first : "");
  const std::string_view next(call.next != nullptr ? call.next : "");
  const std::size_t digits = static_cast<std::size_t>(record.parameters.digits);
  const auto shaped = [digits](std::string_view typed) {
    return typed.size() == digits &&
           std::all_of(typed.begin(), typed.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const int64_t now = readClock(call.clock);
  const std::optional<uint64_t> nowStep = totpStep(now, record.parameters.period);
  if (!nowStep || (call.first != nullptr && !shaped(first)) ||
      (call.next != nullptr && !shaped(next)))
    return KindAnswer::kRejected;
  const int64_t reach = resyncTotpSteps(record.parameters.period);
  const int64_t centre = static_cast<int64_t>(*nowStep);
  const int64_t lowest = std::max(call.lowest, centre - reach);
  const int64_t highest = std::min(call.highest, centre + reach);
  if (lowest > highest) return KindAnswer::kRejected;
  std::vector<uint64_t> steps;
  for (int64_t step = lowest; step <= highest + 1; ++step) steps.push_back(static_cast<uint64_t>(step));
  std::vector<std::array<char, kCodeBufferSize>> codes(steps.size());
  auto* texts = reinterpret_cast<char (*)[kCodeBufferSize]>(codes.data());
  const bool made = hotpCodes(record.parameters.algorithm, record.parameters.digits, record.secret,
                              record.secretSize, steps.data(), steps.size(), texts);
  for (std::size_t i = 0; made && i + 1 < steps.size(); ++i) {
    const auto step = static_cast<int64_t>(steps[i]);
    const bool firstMatches =
        call.first == nullptr || constantTimeEqual(codes[i].data(), first.data(), digits);
    const bool nextMatches =
        call.next == nullptr || constantTimeEqual(codes[i + 1].data(), next.data(), digits);
    const bool pair = firstMatches && nextMatches;
    if (pair && found.step < 0 && !store::inSpentBand(call.spent, step) &&
        !store::inSpentBand(call.spent, step + 1))
      found.step = step;
  }
  secureWipe(codes.data(), codes.size() * kCodeBufferSize);
  if (found.step < 0) return KindAnswer::kRejected;
  if (call.next == nullptr) return KindAnswer::kAccepted;  // the first half: nothing moves
  record.lastStep = found.step + 1;
  record.drift = static_cast<int32_t>(record.lastStep - centre);
  out.text = sealForRow(call.key, record);
  if (out.text.empty()) return KindAnswer::kUnreadable;
  found.driftAfter = record.drift;
  return KindAnswer::kAccepted;
}

int oathDigits(const RecordKey& key, const std::string& recordText) {
  OathRecord record;
  return openRow(key, recordText, record) ? static_cast<int>(record.parameters.digits) : 0;
}

constexpr store::TokenKind kOathKind{"oath",         verifyOath,   countOathRejection, searchOathDay,
                                     payOathRefusal, opensOath,    resealOath,         stepBackOath,
                                     oathDigits};

}  // namespace

int32_t resyncTotpSteps(int32_t period) {
  return std::clamp<int32_t>(86400 / std::max<int32_t>(period, 1), 1, kMaxTotpWindow);
}

const store::TokenKind& oathTokenKind() { return kOathKind; }

void useOathTokenKind() { store::useSecondTokenKind(kOathRecordPrefix, &kOathKind); }

std::string sealForRow(const RecordKey& key, const OathRecord& record) {
  return sealOathRecordFresh(key, kStoreRowContext, record);
}

bool openRow(const RecordKey& key, std::string_view text, OathRecord& record) {
  return openOathRecord(key, kStoreRowContext, text, record) == OathOpenStatus::kOpened;
}

store::TokenState initialOathState(const OathRecord& record) {
  return store::TokenState{positionOf(record), false, store::ThrottleState{0, 0, {}}};
}

}  // namespace quorvin::oath
