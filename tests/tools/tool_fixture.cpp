#include "tool_fixture.h"

#include <cstring>

#include "passcode/passcode_generator.h"

namespace quorvin::test {

std::string passcodeOf(const std::string& seedHex, int32_t counter) {
  char code[kPasscodeTextSize];
  generatePasscode(code, seedHex.c_str(), counter, 0);
  return code;
}

std::string hashedPasscodeOf(const std::string& passcode) {
  char buffer[kCandidateBufferSize] = {};
  std::memcpy(buffer, passcode.c_str(), passcode.size());
  hashPasscode(buffer);
  return buffer;
}

void ToolTest::SetUp() {
  store_ = scratch_.file("store.db");
  keyFile_ = scratch_.file("record.key");
  const ToolRun keygen = runTool(scratch_, {"keygen", "--out", keyFile_}, toolEnvironment({}));
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  env_ = toolEnvironment({"QUORVIN_STORE=" + store_, "QUORVIN_RECORD_KEY_FILE=" + keyFile_,
                          "QUORVIN_TOOL_CLOCK=" + std::to_string(kNow)});
}

ToolRun ToolTest::run(const std::vector<std::string>& args, const std::string& input) {
  return runTool(scratch_, args, env_, input);
}

ToolRun ToolTest::runAt(int64_t time, const std::vector<std::string>& args, const std::string& input) {
  return runWith({"QUORVIN_TOOL_CLOCK=" + std::to_string(time)}, args, input);
}

ToolRun ToolTest::runWith(const std::vector<std::string>& extraEnv, const std::vector<std::string>& args,
                          const std::string& input) {
  std::vector<std::string> env = env_;
  // Later entries win in getenv only if earlier ones are gone.
  for (const std::string& extra : extraEnv) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
    env.push_back(extra);
  }
  return runTool(scratch_, args, env, input);
}

void ToolTest::issue(const std::string& token, const std::string& seedHex) {
  const ToolRun issued = run({"issue", token, "--seed", seedHex});
  ASSERT_EQ(issued.status, 0) << issued.err;
}

std::vector<tool::SqlRow> ToolTest::sql(const std::string& statement, const std::vector<tool::SqlValue>& params) {
  tool::Store store;
  std::string error;
  std::vector<tool::SqlRow> rows;
  if (!tool::openStore(store_, false, store, error)) {
    ADD_FAILURE() << error;
    return rows;
  }
  if (!store.connection.backend->exec(store.connection, statement, params, &rows, error))
    ADD_FAILURE() << statement << ": " << error;
  tool::closeStore(store);
  return rows;
}

std::string ToolTest::storedRecord(const std::string& token) {
  const auto rows = sql("SELECT record_text FROM tokens WHERE id = $1", {tool::sqlText(token)});
  return rows.size() == 1 && rows[0][0] ? *rows[0][0] : std::string();
}

std::vector<std::string> ToolTest::bareEnvironment(const std::vector<std::string>& extra) const {
  return toolEnvironment(extra);
}

std::string backendName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

void expectError(const ToolRun& run, const std::string& what) {
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(countLines(run.err), 1) << run.err;
  EXPECT_EQ(run.err.rfind("quorvin", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(what), std::string::npos) << "wanted \"" << what << "\" in: " << run.err;
}

}  // namespace quorvin::test
