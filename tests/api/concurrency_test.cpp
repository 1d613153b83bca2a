// Verifications on many threads at once, against reloads of the key.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "quorvin.h"
#include "src/record/record_envelope.h"
#include "test_support.h"

namespace quorvin {
namespace {

constexpr char kKeyHex[] = "9C04A4EAB01F7AE1ACC8CF17352925E9";

TEST(Concurrency, ThreadsVerifyWhileTheKeyIsReloaded) {
  unsetenv("QUORVIN_RECORD_KEY_FILE");
  setenv("QUORVIN_RECORD_KEY", kKeyHex, 1);
  ASSERT_EQ(Quorvin_SysInit(), 1);
  const RecordKey key = test::keyFromHex(kKeyHex);

  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0}, rejected{0}, other{0};
  std::thread reloader([&] {
    while (!stop.load()) Quorvin_SysInit();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      test::Plaintext plaintext = test::patternedPlaintext(static_cast<uint8_t>(t));
      std::string record = test::freshRecord(key, plaintext);
      char out[kRecordTextSize];
      for (int i = 0; i < kRounds; ++i) {
        const auto step = static_cast<int32_t>(std::time(nullptr) / 60);
        const std::string passcode = test::passcodeAt(plaintext, step);
        const int result = (i % 2 == 0 ? Quorvin_athn : Quorvin_sync)(record.c_str(), passcode.c_str(), out,
                                                                      sizeof out, 0, -1);
        if (result == QUORVIN_ATHN_ACCEPTED || result == QUORVIN_SYNC_ACCEPTED) {
          ++accepted;
        } else if (result == QUORVIN_ATHN_REJECTED || result == QUORVIN_SYNC_REJECTED) {
          ++rejected;
        } else {
          ++other;
          continue;
        }
        record = out;
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  reloader.join();
  EXPECT_EQ(other.load(), 0);
  // Each token accepts once a minute; the replays are refused.
  EXPECT_GE(accepted.load(), kThreads);
  EXPECT_LE(accepted.load(), 2 * kThreads);
  EXPECT_EQ(accepted.load() + rejected.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace quorvin
