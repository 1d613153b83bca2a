// The export frame: window settling and the arguments a caller can get wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/api/verification_frame.h"
#include "quorvin.h"
#include "src/record/record_envelope.h"
#include "test_support.h"

namespace quorvin {
namespace {

const RecordKey kKey = test::keyFromHex("101BF85BEB36A622B55654C05667A8FE");
const RecordKey kOtherKey = test::keyFromHex("E9AFE54E0DCB07034B28B41CA5C391AC");
constexpr int64_t kClock = 1797000030;

TEST(VerificationFrame, SettlesTheWindow) {
  struct Row {
    int32_t window, largest, settled;
  };
  const Row rows[] = {{0, 60, 60},     {61, 60, 60},     {1440, 60, 60},  {60, 60, 60},  {1, 60, 1},
                      {0, 1440, 1440}, {1441, 1440, 1440}, {1440, 1440, 1440}, {-5, 60, -5}, {-5, 1440, -5},
                      {INT32_MAX, 60, 60}, {INT32_MIN, 60, INT32_MIN}};
  for (const Row& row : rows) EXPECT_EQ(settleWindow(row.window, row.largest), row.settled) << row.window;
}

// Every bad argument gives -1 or -3, leaves every byte of |out| within the
// capacity zero, writes nothing beyond it and leaves the record text alone.
TEST(VerificationFrame, BadInputs) {
  const test::Plaintext plaintext = test::patternedPlaintext(1);
  const std::string good = test::sealFor(kKey, kClock, plaintext, readTokenRecord(plaintext.bytes));
  const std::string passcode = test::passcodeAt(plaintext, static_cast<int32_t>(kClock / 60));
  std::string damaged = good;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  std::string earlyPadding = good;
  earlyPadding[100] = '=';
  const std::string ofOtherKey = test::sealFor(kOtherKey, kClock, plaintext, readTokenRecord(plaintext.bytes));

  struct Row {
    const char* what;
    std::string record;
    bool nullRecord, nullPasscode, nullOut;
    int capacity;
    const RecordKey* key;
    int expected;
  };
  const Row rows[] = {
      {"empty record", "", false, false, false, 409, &kKey, -1},
      {"407 characters", good.substr(0, 407), false, false, false, 409, &kKey, -1},
      {"409 characters", good + "A", false, false, false, 409, &kKey, -1},
      {"capacity 0", good, false, false, false, 0, &kKey, -1},
      {"capacity 408", good, false, false, false, 408, &kKey, -1},
      {"negative capacity", good, false, false, false, -1, &kKey, -1},
      {"null record", good, true, false, false, 409, &kKey, -1},
      {"null passcode", good, false, true, false, 409, &kKey, -1},
      {"null out", good, false, false, true, 409, &kKey, -1},
      {"damaged character", damaged, false, false, false, 409, &kKey, -3},
      {"early padding", earlyPadding, false, false, false, 409, &kKey, -3},
      {"record of another key", ofOtherKey, false, false, false, 409, &kKey, -3},
      {"no key loaded", good, false, false, false, 409, nullptr, -3},
      {"no key loaded and short", "", false, false, false, 409, nullptr, -1},
  };
  for (const Row& row : rows) {
    for (ExportKind kind : {ExportKind::kLogin, ExportKind::kResync}) {
      SCOPED_TRACE(row.what);
      std::vector<char> out(600, '#');
      const std::string before = row.record;
      const int result = verifyCall(kind, row.nullRecord ? nullptr : row.record.c_str(),
                                    row.nullPasscode ? nullptr : passcode.c_str(),
                                    row.nullOut ? nullptr : out.data(), row.capacity, 0, 0, row.key,
                                    fixedClock(&kClock));
      EXPECT_EQ(result, row.expected);
      const std::size_t cleared = row.nullOut || row.capacity < 0 ? 0 : static_cast<std::size_t>(row.capacity);
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < cleared ? 0 : '#') << "byte " << i;
      EXPECT_EQ(row.record, before);
    }
  }
}

TEST(VerificationFrame, OutputLayoutForAGoodCall) {
  const test::Plaintext plaintext = test::patternedPlaintext(2);
  const std::string record = test::sealFor(kKey, kClock, plaintext, readTokenRecord(plaintext.bytes));
  for (int capacity : {409, 1000}) {
    std::vector<char> out(1100, '#');
    EXPECT_EQ(verifyCall(ExportKind::kLogin, record.c_str(), "nonsense", out.data(), capacity, 0, 0, &kKey,
                         fixedClock(&kClock)),
              QUORVIN_ATHN_REJECTED);
    EXPECT_EQ(std::strlen(out.data()), kRecordTextLength);
    for (int i = 408; i < capacity; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], 0) << i;
    EXPECT_EQ(out[static_cast<std::size_t>(capacity)], '#');
  }
}

TEST(VerificationFrame, OneBufferAsRecordAndOutputIsCleared) {
  const test::Plaintext plaintext = test::patternedPlaintext(2);
  std::string record = test::sealFor(kKey, kClock, plaintext, readTokenRecord(plaintext.bytes));
  std::vector<char> buffer(record.begin(), record.end());
  buffer.resize(409, '\0');
  EXPECT_EQ(verifyCall(ExportKind::kLogin, buffer.data(), "12345678", buffer.data(), 409, 0, 0, &kKey,
                       fixedClock(&kClock)),
            -1);
}

}  // namespace
}  // namespace quorvin
