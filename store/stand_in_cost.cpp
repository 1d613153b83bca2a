#include "store/stand_in_cost.h"

#include <sys/random.h>

#include <mutex>

#include "src/api/verification_frame.h"
#include "src/primitives/secure.h"
#include "src/record/record_envelope.h"
#include "src/record/token_record.h"

namespace quorvin::store {
namespace {

// The stand-in's seed, drawn once: no one can make a passcode of it.
const uint8_t* standInSeed() {
  static std::once_flag once;
  static uint8_t seed[kRecordSeedSize];
  std::call_once(once, [] {
    std::size_t filled = 0;
    while (filled < sizeof seed) {
      const ssize_t n = getrandom(seed + filled, sizeof seed - filled, 0);
      if (n <= 0) break;  // zeros then: the result is thrown away all the same
      filled += static_cast<std::size_t>(n);
    }
  });
  return seed;
}

}  // namespace

void payVerification(const RecordKey& key, const Clock& clock, const char* passcode, bool hashed,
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

}  // namespace quorvin::store
