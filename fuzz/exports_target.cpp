// Target (a): the verification exports as a caller reaches them, with every
// argument under the fuzzer's control.
//
// Input layout (little-endian integers, zeros past the end):
//   u8  flags: bit 0 resynchronisation, bit 1 the real export (system clock,
//       key loaded by Quorvin_SysInit) instead of verifyCall with a fixed
//       clock, bit 2 no key loaded, bit 3 null record text, bit 4 null
//       passcode, bit 5 null output, bit 6 output buffer is the record text
//   i32 outCapacity (a non-negative value is taken modulo 2048)
//   i32 window
//   i32 hashed
//   u8  passcode length n, then n passcode bytes
//   the rest: the record text
#include <time.h>

#include <cstdlib>

#include "src/api/verification_frame.h"
#include "fuzz_support.h"
#include "input_flags.h"
#include "src/primitives/secure.h"
#include "quorvin.h"

namespace quorvin::fuzz {

namespace {

using namespace exports_flags;
constexpr int kCapacityLimit = 2048;
constexpr std::size_t kRecordTextLimit = 1024;
constexpr uint8_t kStaleByte = 0xCC;

int64_t secondsNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

// A heap block of exactly |size| usable bytes followed by guard bytes, so that
// ASan sees reads past the end and the guard shows writes past it.
struct Guarded {
  uint8_t* block = nullptr;
  std::size_t size = 0;

  explicit Guarded(std::size_t usable) : size(usable) {
    block = static_cast<uint8_t*>(std::malloc(usable + kGuardSize));
    std::memset(block + usable, kGuardByte, kGuardSize);
  }
  ~Guarded() { std::free(block); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  void check() const { requireGuard(block + size); }
};

}  // namespace

int runExportsInput(const uint8_t* data, std::size_t size) {
  static const bool exportsReady = (loadFuzzKeyIntoExports(), true);
  (void)exportsReady;
  const RecordKey key = fuzzKey();

  Reader in{data, size};
  const uint8_t flags = in.u8();
  const int32_t rawCapacity = in.i32();
  const int32_t window = in.i32();
  const int32_t hashed = in.i32();
  const std::size_t passcodeLength = in.u8();
  const int outCapacity = rawCapacity >= 0 ? rawCapacity % kCapacityLimit : rawCapacity;
  const bool resync = (flags & kResync) != 0;
  const bool realExport = (flags & kRealExport) != 0;
  const bool aliased = (flags & kAliased) != 0;

  // The passcode and the record text live in blocks of exactly their size, so
  // a read past either NUL is a heap overflow.
  Guarded passcode(passcodeLength + 1);
  in.bytes(passcode.block, passcodeLength);
  passcode.block[passcodeLength] = 0;
  const std::size_t textLength = in.remaining() < kRecordTextLimit ? in.remaining() : kRecordTextLimit;
  const std::size_t capacityBytes = outCapacity > 0 ? static_cast<std::size_t>(outCapacity) : 0;
  Guarded text(aliased && capacityBytes > textLength + 1 ? capacityBytes : textLength + 1);
  std::memset(text.block, kStaleByte, text.size);
  in.bytes(text.block, textLength);
  text.block[textLength] = 0;
  Guarded ownOut(aliased ? 0 : capacityBytes);
  std::memset(ownOut.block, kStaleByte, ownOut.size);

  // Copies to compare against afterwards.
  uint8_t textBefore[kRecordTextLimit + kCapacityLimit + 1];
  std::memcpy(textBefore, text.block, text.size);
  char passcodeBefore[256 + 1];
  std::memcpy(passcodeBefore, passcode.block, passcode.size);

  const char* recordText = (flags & kNullRecord) ? nullptr : reinterpret_cast<char*>(text.block);
  const char* passcodeText = (flags & kNullPasscode) ? nullptr : reinterpret_cast<char*>(passcode.block);
  uint8_t* outBlock = aliased ? text.block : ownOut.block;
  char* out = (flags & kNullOut) ? nullptr : reinterpret_cast<char*>(outBlock);
  const RecordKey* keyUsed = realExport || (flags & kNoKey) == 0 ? &key : nullptr;

  // What the call must answer, worked out before it runs.
  const bool badArgument = recordText == nullptr || passcodeText == nullptr || out == nullptr ||
                           aliased || outCapacity < static_cast<int>(kRecordTextSize) ||
                           strnlen(recordText, kRecordTextSize) != kRecordTextLength;
  uint8_t before[kRecordPlaintextSize] = {};
  TokenRecord record{};
  const bool opens = !badArgument && keyUsed != nullptr &&
                     openRecord(key, recordText, before, record) == RecordStatus::kOpened;

  const ExportRules rules = rulesOf(resync ? ExportKind::kResync : ExportKind::kLogin);
  int64_t clockLow = kExportsFixedClock, clockHigh = kExportsFixedClock;
  int result;
  if (realExport) {
    clockLow = secondsNow();
    result = resync ? Quorvin_sync(recordText, passcodeText, out, outCapacity, hashed, window)
                    : Quorvin_athn(recordText, passcodeText, out, outCapacity, hashed, window);
    clockHigh = secondsNow();
  } else {
    const int64_t fixed = kExportsFixedClock;
    result = verifyCall(resync ? ExportKind::kResync : ExportKind::kLogin, recordText, passcodeText,
                        out, outCapacity, hashed, window, keyUsed, fixedClock(&fixed));
  }

  QUORVIN_FUZZ_REQUIRE(result == QUORVIN_ERR_BAD_ARGUMENT || result == QUORVIN_ERR_RECORD_DAMAGED ||
                       result == rules.acceptCode || result == rules.rejectCode);
  if (badArgument) {
    QUORVIN_FUZZ_REQUIRE(result == QUORVIN_ERR_BAD_ARGUMENT);
  } else if (!opens) {
    QUORVIN_FUZZ_REQUIRE(result == QUORVIN_ERR_RECORD_DAMAGED);
  } else {
    QUORVIN_FUZZ_REQUIRE(result == rules.acceptCode || result == rules.rejectCode);
  }

  // Nothing past the capacity, the caller's texts untouched.
  text.check();
  ownOut.check();
  passcode.check();
  QUORVIN_FUZZ_REQUIRE(std::memcmp(passcode.block, passcodeBefore, passcode.size) == 0);
  if (aliased) {
    const std::size_t cleared = out != nullptr ? capacityBytes : 0;
    requireZero(text.block, cleared);
    QUORVIN_FUZZ_REQUIRE(std::memcmp(text.block + cleared, textBefore + cleared, text.size - cleared) == 0);
  } else {
    QUORVIN_FUZZ_REQUIRE(std::memcmp(text.block, textBefore, text.size) == 0);
  }

  if (out != nullptr && !aliased) {
    if (result < 0) {
      requireZero(out, capacityBytes);
    } else {
      VerifiedCall call{&key, before, &record, passcodeText, hashed != 0,
                        settleWindow(window, rules.largestWindow), result == rules.acceptCode,
                        out, outCapacity, clockLow, clockHigh};
      checkVerifiedOutput(call);
    }
  }
  secureWipe(before, sizeof before);
  return result;
}

}  // namespace quorvin::fuzz
