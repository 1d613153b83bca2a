// record_helper makes what the install and guide tests need that the library
// does not give out: a fresh record text and the passcodes its token shows.
//
//   record_helper issue SEED_HEX   record text, then the passcodes of the
//                                  previous and the current minute, one a line
//   record_helper counts RECORD    "accepts=N rejects=M" of a record text
//
// The record key comes from QUORVIN_RECORD_KEY, as for the library. Exit
// status 0 on success, 2 on bad use or a record that does not open.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "src/api/clock.h"
#include "src/api/record_key.h"
#include "src/passcode/passcode_generator.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "src/record/record_envelope.h"
#include "src/record/token_record.h"

namespace {

using namespace quorvin;

struct Secrets {
  RecordKey key;
  uint8_t plaintext[kRecordPlaintextSize];
  char seedHex[2 * kRecordSeedSize + 1];
  char passcode[kPasscodeTextSize];
};

bool loadKey(RecordKey& key) {
  const char* text = std::getenv(kRecordKeyVariable);
  if (text == nullptr) return false;
  return parseRecordKey(text, std::strlen(text), key) == KeyStatus::kLoaded;
}

int issue(const char* seedText, Secrets& s) {
  if (std::strlen(seedText) != 2 * kRecordSeedSize || !isHexDigits(seedText, 2 * kRecordSeedSize)) {
    std::fprintf(stderr, "record_helper: the seed must be %zu hexadecimal digits\n",
                 2 * kRecordSeedSize);
    return 2;
  }
  int32_t count = 0;
  hexDecode(s.plaintext + kSeedOffset, seedText, &count);
  hexEncodeUpper(s.seedHex, s.plaintext + kSeedOffset, static_cast<int32_t>(kRecordSeedSize));

  const int64_t now = readClock(systemClock());
  char text[kRecordTextSize];
  sealRecord(s.key, now, s.plaintext, text, TokenRecord{});
  std::printf("%s\n", text);
  const auto timeStep = static_cast<int32_t>(now / 60);
  for (int32_t offset : {-1, 0}) {
    generatePasscode(s.passcode, s.seedHex, timeStep, offset);
    std::printf("%s\n", s.passcode);
  }
  return 0;
}

int counts(const char* recordText, Secrets& s) {
  TokenRecord record{};
  if (std::strlen(recordText) != kRecordTextLength ||
      openRecord(s.key, recordText, s.plaintext, record) != RecordStatus::kOpened) {
    std::fprintf(stderr, "record_helper: the record does not open under the key\n");
    return 2;
  }
  std::printf("accepts=%llu rejects=%llu\n", static_cast<unsigned long long>(record.acceptCount),
              static_cast<unsigned long long>(record.rejectCount));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Secrets s{};
  ScopedWipe<Secrets> wipe(s);
  if (argc != 3 || !loadKey(s.key)) {
    std::fprintf(stderr,
                 "usage: QUORVIN_RECORD_KEY=HEX record_helper issue SEED_HEX | counts RECORD\n");
    return 2;
  }
  if (std::strcmp(argv[1], "issue") == 0) return issue(argv[2], s);
  if (std::strcmp(argv[1], "counts") == 0) return counts(argv[2], s);
  std::fprintf(stderr, "record_helper: unknown command\n");
  return 2;
}
