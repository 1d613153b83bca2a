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
inline constexpr char kSeedHex[] =
    "00112233445566778899AABBCCDDEEFF0123456789ABCDEF0F1E2D3C4B5A6978";

// passcodeOf computes, with the library's generator, the passcode of a seed
// for a counter; the tool is not asked.
std::string passcodeOf(const std::string& seedHex, int32_t counter);
std::string hashedPasscodeOf(const std::string& passcode);

// The fixture; ToolTest runs on each backend, SqliteToolTest (for what the
// store plays no part in) on SQLite alone.
class ToolTestBase : public ::testing::Test {
 protected:
  explicit ToolTestBase(std::string backend) : backend_(std::move(backend)) {}
  void SetUp() override;
  void TearDown() override;

  // run runs quorvin at the fixed clock, |time| seconds when given.
  ToolRun run(const std::vector<std::string>& args, const std::string& input = "");
  ToolRun runAt(int64_t time, const std::vector<std::string>& args, const std::string& input = "");
  ToolRun runWith(const std::vector<std::string>& extraEnv, const std::vector<std::string>& args,
                  const std::string& input = "");

  // issue issues |token| with the fixed seed and checks that it worked.
  void issue(const std::string& token, const std::string& seedHex = kSeedHex);

  // The store, opened in the test process for checking and tampering.
  std::vector<store::SqlRow> sql(const std::string& statement,
                                const std::vector<store::SqlValue>& params = {});
  std::string storedRecord(const std::string& token);

  // An environment without key, store or clock settings, plus |extra|.
  std::vector<std::string> bareEnvironment(const std::vector<std::string>& extra) const;

  bool postgres() const { return backend_ == "postgresql"; }

  std::string backend_;
  ScratchDir scratch_;
  std::string store_;   // a file, or a connection string of a schema of the test's own
  std::string schema_;  // that schema, on PostgreSQL
  std::string keyFile_;
  std::vector<std::string> env_;
};

// The store backends every tool test runs against. PostgreSQL tests need a
// server: QUORVIN_TEST_POSTGRES holds a connection string to one (.ci/run
// starts one); without it they are skipped.
inline constexpr char kTestPostgresVariable[] = "QUORVIN_TEST_POSTGRES";
inline auto storeBackends() {
  return ::testing::Values(std::string("sqlite"), std::string("postgresql"));
}

// withSearchPath returns |conninfo| (a URI or keyword=value string) as a
// keyword=value string whose sessions use |schema|.
std::string withSearchPath(const std::string& conninfo, const std::string& schema);

// postgresAdmin runs |statement| on the test server itself.
void postgresAdmin(const std::string& statement);

class ToolTest : public ToolTestBase, public ::testing::WithParamInterface<std::string> {
 protected:
  ToolTest() : ToolTestBase(GetParam()) {}
};

class SqliteToolTest : public ToolTestBase {
 protected:
  SqliteToolTest() : ToolTestBase("sqlite") {}
};

// Names the backend in the test's name.
std::string backendName(const ::testing::TestParamInfo<std::string>& info);

// expectError checks a failed run: status 2, nothing on standard output and
// exactly one line on standard error that contains |what|.
void expectError(const ToolRun& run, const std::string& what);

}  // namespace quorvin::test
