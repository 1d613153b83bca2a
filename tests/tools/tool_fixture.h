// A scratch deployment for driving the quorvin binary: a key made by its
// keygen, a store of the backend under test, and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/store.h"
#include "tool_runner.h"

namespace quorvin::test {

// 2023-11-14T22:13:20Z, 20 seconds into time step 28333333.
inline constexpr int64_t kNow = 1700000000;
inline constexpr int32_t kNowStep = static_cast<int32_t>(kNow / 60);
inline constexpr char kSeedHex[] = "00112233445566778899AABBCCDDEEFF0123456789ABCDEF0F1E2D3C4B5A6978";

// passcodeOf computes, with the library's generator, the passcode of a seed
// for a counter; the tool is not asked.
std::string passcodeOf(const std::string& seedHex, int32_t counter);
std::string hashedPasscodeOf(const std::string& passcode);

class ToolTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;

  // run runs quorvin at the fixed clock, |time| seconds when given.
  ToolRun run(const std::vector<std::string>& args, const std::string& input = "");
  ToolRun runAt(int64_t time, const std::vector<std::string>& args, const std::string& input = "");
  ToolRun runWith(const std::vector<std::string>& extraEnv, const std::vector<std::string>& args,
                  const std::string& input = "");

  // issue issues |token| with the fixed seed and checks that it worked.
  void issue(const std::string& token, const std::string& seedHex = kSeedHex);

  // The store, opened in the test process for checking and tampering.
  std::vector<tool::SqlRow> sql(const std::string& statement, const std::vector<tool::SqlValue>& params = {});
  std::string storedRecord(const std::string& token);

  // An environment without key, store or clock settings, plus |extra|.
  std::vector<std::string> bareEnvironment(const std::vector<std::string>& extra) const;

  ScratchDir scratch_;
  std::string store_;
  std::string keyFile_;
  std::vector<std::string> env_;
};

// The store backends every tool test runs against.
inline auto storeBackends() { return ::testing::Values(std::string("sqlite")); }

// Names the backend in the test's name.
std::string backendName(const ::testing::TestParamInfo<std::string>& info);

// expectError checks a failed run: status 2, nothing on standard output and
// exactly one line on standard error that contains |what|.
void expectError(const ToolRun& run, const std::string& what);

}  // namespace quorvin::test
