// The first kind of token (token_kind.h): the library's sealed record,
// verified through the library's own framing, as the exports do.
#include <algorithm>
#include <limits>
#include <mutex>

#include "src/passcode/passcode_generator.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "src/record/record_envelope.h"
#include "src/record/token_record.h"
#include "store/clock_fix.h"
#include "store/random_bytes.h"
#include "store/token_kind.h"

namespace quorvin::store {
namespace {

// The library writes into a buffer of its own size; whatever it holds is
// wiped before it goes.
struct RecordBuffer {
  char text[kRecordTextSize] = {};
  ~RecordBuffer() { secureWipe(text, sizeof text); }
};

KindVerdict verifyRecord(const KindCall& call, NewRecord& out) {
  RecordBuffer buffer;
  const CallReport report = verifyCallReporting(
      call.kind, call.recordText.c_str(), call.passcode, buffer.text, sizeof buffer.text,
      call.hashed ? 1 : 0, call.window, &call.key, call.clock);
  const ExportRules rules = rulesOf(call.kind);
  KindVerdict verdict;
  verdict.verdict = report.verdict;
  if (report.code == rules.acceptCode)
    verdict.answer = KindAnswer::kAccepted;
  else if (report.code == rules.rejectCode)
    verdict.answer = KindAnswer::kRejected;
  else
    return verdict;  // unreadable: nothing of it is taken
  out.text.assign(buffer.text, kRecordTextLength);
  return verdict;
}

// The library counts only what it rejects, and an empty passcode matches
// nothing.
bool countRecordRejection(const RecordKey& key, const Clock& clock, std::string& recordText) {
  NewRecord out;
  const KindVerdict verdict =
      verifyRecord(KindCall{key, clock, ExportKind::kLogin, recordText, "", false, -1}, out);
  if (verdict.answer != KindAnswer::kRejected) return false;
  recordText = out.text;
  return true;
}

bool opensRecord(const RecordKey& key, const std::string& recordText) {
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  return openRecordText(key, recordText, opened);
}

bool resealRecord(const RecordKey& from, const RecordKey& to, int64_t clockSeconds,
                  std::string& recordText) {
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  if (!openRecordText(from, recordText, opened)) return false;
  RecordBuffer out;
  sealRecord(to, clockSeconds, opened.plaintext, out.text, opened.record);
  recordText.assign(out.text, kRecordTextLength);
  return true;
}

// The day's search runs the library's resynchronisation; the record it
// writes is thrown away, so nothing moves.
void searchRecordDay(ResyncSearch& search, const Clock& clock) {
  RecordBuffer scratch;
  const CallReport call =
      verifyCallReporting(ExportKind::kResync, search.recordText.c_str(), search.passcode,
                          scratch.text, sizeof scratch.text, search.hashed ? 1 : 0, 0, search.key,
                          clock);
  search.matched = call.code == rulesOf(ExportKind::kResync).acceptCode;
  search.position = call.verdict.positionAfter;
}

// The stand-in's seed, drawn once: no one can make a passcode of it.
const uint8_t* standInSeed() {
  static std::once_flag once;
  static uint8_t seed[kRecordSeedSize];
  std::call_once(once, [] {
    // Zeros on failure: the result is thrown away all the same.
    (void)randomBytes(seed, sizeof seed);
  });
  return seed;
}

// A refusal runs the login verification of its passcode once, over the whole
// login window, against the token's own record or the stand-in, and forgets
// the result (token_kind.h).
void payRecordRefusal(const RecordKey& key, const Clock& clock, const char* passcode, bool hashed,
                      const char* recordText) {
  struct Working {
    uint8_t plaintext[kRecordPlaintextSize];
    char record[kRecordTextSize];
    char out[kRecordTextSize];
  } w{};
  ScopedWipe<Working> wipe(w);
  if (recordText == nullptr) {
    // Sealed under the key of this call, so that it opens as a token's does.
    std::copy(standInSeed(), standInSeed() + kRecordSeedSize, w.plaintext + kSeedOffset);
    sealRecord(key, readClock(clock), w.plaintext, w.record, readTokenRecord(w.plaintext));
    recordText = w.record;
  }
  verifyCallReporting(ExportKind::kLogin, recordText, passcode, w.out, sizeof w.out, hashed ? 1 : 0,
                      0, &key, clock);
}

// The way back: the seed's passcodes at each step of the range, compared in
// constant time, then the record as an acceptance of s+1 at this clock
// leaves it: its replay position (lastMatchTime / 60 + drift) is s+1.
KindAnswer stepBackRecord(const StepBackCall& call, StepBackFound& found, NewRecord& out) {
  struct Working {
    OpenedRecord opened;
    char seedHex[2 * kRecordSeedSize + 1];
    char candidate[kPasscodeTextSize];
    char out[kRecordTextSize];
  } w{};
  ScopedWipe<Working> wipe(w);
  found = StepBackFound{};
  if (!openRecordText(call.key, call.recordText, w.opened)) return KindAnswer::kUnreadable;
  TokenRecord& record = w.opened.record;
  found.driftBefore = found.driftAfter = record.drift;
  // Within the day of minutes a resynchronisation searches.
  const int64_t nowStep = readClock(call.clock) / 60;
  const int64_t reach = rulesOf(ExportKind::kResync).largestWindow;
  const int64_t lowest = std::max(call.lowest, nowStep - reach);
  const int64_t highest = std::min({call.highest, nowStep + reach,
                                    int64_t{std::numeric_limits<int32_t>::max()} - 1});
  // Typed otherwise than as two passcodes of eight digits, the pair matches
  // nothing; the record was still opened for its drift, as a search would.
  const auto eightDigits = [](const char* typed) {
    std::size_t length = 0;
    for (; typed[length] != '\0'; ++length)
      if (typed[length] < '0' || typed[length] > '9') return false;
    return length == kPasscodeDigits;
  };
  // A half left out (the dialogue's, token_kind.h) is no passcode to match.
  const bool typedPair = (call.first != nullptr || call.next != nullptr) &&
                         (call.first == nullptr || eightDigits(call.first)) &&
                         (call.next == nullptr || eightDigits(call.next));
  hexEncodeUpper(w.seedHex, w.opened.plaintext + kSeedOffset, kRecordSeedSize);
  for (int64_t step = lowest; typedPair && step <= highest && found.step < 0; ++step) {
    if (inSpentBand(call.spent, step) || inSpentBand(call.spent, step + 1)) continue;
    if (call.first != nullptr) {
      generatePasscode(w.candidate, w.seedHex, static_cast<int32_t>(step), 0);
      if (!constantTimeEqual(w.candidate, call.first, kPasscodeDigits)) continue;
    }
    if (call.next != nullptr) {
      generatePasscode(w.candidate, w.seedHex, static_cast<int32_t>(step + 1), 0);
      if (!constantTimeEqual(w.candidate, call.next, kPasscodeDigits)) continue;
    }
    found.step = step;
  }
  if (found.step < 0) return KindAnswer::kRejected;
  if (call.next == nullptr) return KindAnswer::kAccepted;  // the first half: nothing moves
  const int64_t now = readClock(call.clock);
  record.drift = static_cast<int32_t>(found.step + 1 - now / 60);
  record.lastMatchTime = now;
  record.lastAcceptTime = now;
  record.acceptCount += 1;
  sealRecord(call.key, now, w.opened.plaintext, w.out, record);
  out.text.assign(w.out, kRecordTextLength);
  found.driftAfter = record.drift;
  return KindAnswer::kAccepted;
}

// Every Quorvin token shows 8 digits; nothing needs opening to know it.
int eightDigits(const RecordKey&, const std::string&) { return 8; }

constexpr TokenKind kQuorvinKind{"quorvin",       verifyRecord,     countRecordRejection,
                                 searchRecordDay, payRecordRefusal, opensRecord,
                                 resealRecord,    stepBackRecord,   eightDigits};

}  // namespace

const TokenKind& quorvinTokenKind() { return kQuorvinKind; }

}  // namespace quorvin::store
