// The service's account of store failures answered 503: each cause once,
// again at most once a minute, and one fault whose message varies only in
// a name or a number is one cause.
#include "service/store_faults.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quorvin::service {
namespace {

std::string readAll(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

TEST(StoreFaultLog, EachCauseOnceThenOnceAMinuteWithTheCountBetween) {
  StoreFaultLog log;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  const auto start = std::chrono::steady_clock::now();
  const std::string missing = "ERROR:  prepared statement \"quorvin_20B2FA\" does not exist\nDETAIL: x";
  EXPECT_TRUE(noteStoreFault(log, missing, start, out));
  EXPECT_FALSE(noteStoreFault(log, "ERROR:  prepared statement \"quorvin_A8402B\" does not exist",
                              start + std::chrono::seconds(1), out));
  EXPECT_FALSE(noteStoreFault(log, missing, start + std::chrono::seconds(59), out));
  EXPECT_TRUE(noteStoreFault(log, "ERROR:  relation \"events\" does not exist",
                             start + std::chrono::seconds(2), out));
  EXPECT_TRUE(noteStoreFault(log, missing, start + kStoreFaultRepeat, out));
  EXPECT_EQ(readAll(out),
            "quorvin serve: the store failed, answered 503: ERROR:  prepared statement "
            "\"quorvin_20B2FA\" does not exist\n"
            "quorvin serve: the store failed, answered 503: ERROR:  relation \"events\" does not exist\n"
            "quorvin serve: the store failed, answered 503: ERROR:  prepared statement "
            "\"quorvin_20B2FA\" does not exist (2 more since last said)\n");
  std::fclose(out);
}

TEST(StoreFaultLog, ACauseIsTheFirstLineWithoutItsNumberedWords) {
  EXPECT_EQ(faultCause("lock timeout after 30000 ms on pid 4711\nCONTEXT: y"),
            "lock timeout after # ms on pid #");
  EXPECT_EQ(faultCause("relation \"events\" does not exist"), "relation \"events\" does not exist");
  EXPECT_EQ(faultCause(""), "the store failed without a message");
}

}  // namespace
}  // namespace quorvin::service
