// The framing of a verification export: clear the output, settle the window,
// check the arguments, run the engine and turn its outcome into the export's
// result code. The only place where result codes are made.
#pragma once

#include <cstdint>

#include "src/api/clock.h"
#include "src/api/verification_engine.h"
#include "src/record/record_cipher.h"

namespace quorvin {

enum class ExportKind { kLogin, kResync };

struct ExportRules {
  int32_t largestWindow;
  int acceptCode;
  int rejectCode;
};

ExportRules rulesOf(ExportKind kind);

// settleWindow maps 0 and anything above the largest window to the largest;
// other values, negative ones included, pass unchanged.
int32_t settleWindow(int32_t window, int32_t largestWindow);

// verifyCall is an export's whole behaviour for a key (null when none is
// loaded, which makes every record damaged) and a clock.
int verifyCall(ExportKind kind, const char* recordText, const char* passcode, char* out,
               int outCapacity, int hashed, int window, const RecordKey* key, const Clock& clock);

// What verifyCall found out besides its result code, for callers inside the
// project that log why an attempt failed. |verdict| is the engine's when it
// ran; otherwise its outcome is kDamaged and its reason kNone.
struct CallReport {
  int code;
  Verdict verdict;
};

// verifyCallReporting behaves exactly as verifyCall and also returns the
// engine's verdict.
CallReport verifyCallReporting(ExportKind kind, const char* recordText, const char* passcode,
                               char* out, int outCapacity, int hashed, int window,
                               const RecordKey* key, const Clock& clock);

}  // namespace quorvin
