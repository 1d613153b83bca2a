// One verification with the clock, the key and the record fixed, for counting
// its instructions under callgrind (constant_time.cmake).
//
//   quorvin_constant_time_driver list
//       prints one line per wrong passcode to try: "GROUP LABEL KIND HASHED PASSCODE"
//   quorvin_constant_time_driver athn|sync 0|1 PASSCODE
//       verifies PASSCODE; exits 0 when it was rejected
//
// The wrong passcodes have the valid length and share 0 to 7 leading digits
// (0 to 31 hexadecimal digits in hashed form) with a candidate of the window:
// the first one tried, one in the middle and the last one. None equals any
// candidate, so every call searches the whole window and is rejected.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "src/api/verification_engine.h"
#include "src/api/verification_frame.h"
#include "src/api/window_search.h"
#include "src/passcode/passcode_generator.h"
#include "src/primitives/bigendian.h"
#include "src/primitives/hex.h"
#include "quorvin.h"
#include "src/record/record_envelope.h"

namespace quorvin {
namespace {

constexpr int64_t kClock = 1797000264;
constexpr int32_t kDrift = 7;
constexpr RecordKey kKey{{0x5B2E9C14, 0x7D08F3A6, 0xC1E45B97, 0x2A6F0D83}};

struct Record {
  uint8_t plaintext[kRecordPlaintextSize];
  char text[kRecordTextSize];
};

Record fixedRecord() {
  Record r;
  for (std::size_t i = 0; i < kRecordPlaintextSize; ++i) r.plaintext[i] = static_cast<uint8_t>(i * 91 + 13);
  putU32BE(r.plaintext + field::kDrift, static_cast<uint32_t>(kDrift));
  putU64BE(r.plaintext + field::kLastMatchTime, static_cast<uint64_t>(kClock - 7200));
  uint8_t sealing[kRecordPlaintextSize];
  std::memcpy(sealing, r.plaintext, sizeof sealing);
  sealRecord(kKey, kClock - 7200, sealing, r.text, readTokenRecord(r.plaintext));
  return r;
}

std::string candidateAt(const Record& r, int32_t offset, bool hashed) {
  char seedHex[2 * kRecordSeedSize + 1];
  hexEncodeUpper(seedHex, r.plaintext + kSeedOffset, kRecordSeedSize);
  char text[kCandidateBufferSize] = {};
  generatePasscode(text, seedHex, static_cast<int32_t>(kClock / 60), offset);
  if (hashed) hashPasscode(text);
  return text;
}

// Changes the character at |at| to the next one of its kind that gives a text
// outside |taken|.
std::string differingAt(std::string text, std::size_t at, bool hashed, const std::set<std::string>& taken) {
  static const char kDigits[] = "0123456789";
  static const char kHex[] = "0123456789abcdef";
  const char* set = hashed ? kHex : kDigits;
  const std::size_t n = std::strlen(set);
  const std::size_t start = static_cast<std::size_t>(std::strchr(set, text[at]) - set);
  for (std::size_t step = 1; step < n; ++step) {
    text[at] = set[(start + step) % n];
    if (taken.count(text) == 0) return text;
  }
  return std::string();
}

int list() {
  const Record r = fixedRecord();
  for (const bool resync : {false, true}) {
    const int32_t window = resync ? QUORVIN_SYNC_WINDOW : QUORVIN_ATHN_WINDOW;
    const int32_t positions = searchOffsetCount(window);
    for (const bool hashed : {false, true}) {
      std::set<std::string> candidates;
      for (int32_t position = 0; position < positions; ++position)
        candidates.insert(candidateAt(r, searchOffsetAt(position, kDrift), hashed));
      const int32_t anchors[] = {0, positions / 2, positions - 1};
      const char* anchorNames[] = {"first", "middle", "last"};
      const std::size_t length = hashed ? kHashedPasscodeDigits : kPasscodeDigits;
      const char* group = resync ? (hashed ? "sync-hashed" : "sync-plain") : (hashed ? "athn-hashed" : "athn-plain");
      for (int a = 0; a < 3; ++a) {
        const std::string anchor = candidateAt(r, searchOffsetAt(anchors[a], kDrift), hashed);
        for (std::size_t shared = 0; shared < length; ++shared) {
          // Every shared prefix for the digits; a spread of them in hashed form.
          if (hashed && shared != 0 && shared != 1 && shared != 7 && shared != 15 && shared != 16 &&
              shared != 30 && shared != 31)
            continue;
          const std::string wrong = differingAt(anchor, shared, hashed, candidates);
          if (wrong.empty()) continue;
          std::printf("%s %s-shares-%zu %s %d %s\n", group, anchorNames[a], shared, resync ? "sync" : "athn",
                      hashed ? 1 : 0, wrong.c_str());
        }
      }
      const std::string unrelated = hashed ? std::string(32, 'f') : std::string("99999999");
      if (candidates.count(unrelated) == 0)
        std::printf("%s unrelated %s %d %s\n", group, resync ? "sync" : "athn", hashed ? 1 : 0, unrelated.c_str());
    }
  }
  return 0;
}

int verifyOnce(bool resync, int hashed, const char* passcode) {
  const Record r = fixedRecord();
  char out[kRecordTextSize];
  const int64_t clock = kClock;
  const int result = verifyCall(resync ? ExportKind::kResync : ExportKind::kLogin, r.text, passcode, out,
                                sizeof out, hashed, 0, &kKey, fixedClock(&clock));
  return result == (resync ? QUORVIN_SYNC_REJECTED : QUORVIN_ATHN_REJECTED) ? 0 : 1;
}

}  // namespace
}  // namespace quorvin

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) return quorvin::list();
  if (argc == 4) return quorvin::verifyOnce(std::strcmp(argv[1], "sync") == 0, argv[2][0] == '1', argv[3]);
  std::fprintf(stderr, "usage: %s list | athn|sync 0|1 PASSCODE\n", argv[0]);
  return 2;
}
