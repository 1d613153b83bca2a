#include "tool_fixture.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "src/passcode/passcode_generator.h"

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

std::string withSearchPath(const std::string& conninfo, const std::string& schema) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    ADD_FAILURE() << kTestPostgresVariable << ": " << (error != nullptr ? error : "unparsable");
    PQfreemem(error);
    return conninfo;
  }
  const auto quoted = [](const std::string& value) {
    std::string out = "'";
    for (const char c : value) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    return out + "'";
  };
  std::string result, extra;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    if (std::strcmp(option->keyword, "options") == 0) {
      extra = std::string(option->val) + " ";
      continue;
    }
    result += std::string(option->keyword) + "=" + quoted(option->val) + " ";
  }
  PQconninfoFree(options);
  return result + "options=" + quoted(extra + "-csearch_path=" + schema);
}

void postgresAdmin(const std::string& statement) {
  store::Connection connection{};
  std::string error;
  if (!store::openPostgres(std::getenv(kTestPostgresVariable), store::StoreAccess::kChange, connection, error)) {
    ADD_FAILURE() << error;
    return;
  }
  if (!connection.backend->exec(connection, statement, {}, nullptr, error))
    ADD_FAILURE() << statement << ": " << error;
  connection.backend->close(&connection);
}

void ToolTestBase::SetUp() {
  store_ = scratch_.file("store.db");
  if (postgres()) {
    const char* server = std::getenv(kTestPostgresVariable);
    if (server == nullptr || *server == '\0')
      GTEST_SKIP() << kTestPostgresVariable << " names no server";
    static int serial = 0;
    schema_ = "quorvin_test_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    postgresAdmin("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    postgresAdmin("CREATE SCHEMA " + schema_);
    store_ = withSearchPath(server, schema_);
  }
  keyFile_ = scratch_.file("record.key");
  const ToolRun keygen = runTool(scratch_, {"keygen", "--out", keyFile_}, toolEnvironment({}));
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  env_ = toolEnvironment({"QUORVIN_STORE=" + store_, "QUORVIN_RECORD_KEY_FILE=" + keyFile_,
                          "QUORVIN_TESTING_CLOCK=" + std::to_string(kNow)});
}

void ToolTestBase::TearDown() {
  if (!schema_.empty()) postgresAdmin("DROP SCHEMA " + schema_ + " CASCADE");
}

ToolRun ToolTestBase::run(const std::vector<std::string>& args, const std::string& input) {
  return runTool(scratch_, args, env_, input);
}

ToolRun ToolTestBase::runAt(int64_t time, const std::vector<std::string>& args,
                            const std::string& input) {
  return runWith({"QUORVIN_TESTING_CLOCK=" + std::to_string(time)}, args, input);
}

ToolRun ToolTestBase::runWith(const std::vector<std::string>& extraEnv,
                              const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> env = env_;
  // Later entries win in getenv only if earlier ones are gone.
  for (const std::string& extra : extraEnv) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
    env.push_back(extra);
  }
  return runTool(scratch_, args, env, input);
}

void ToolTestBase::issue(const std::string& token, const std::string& seedHex) {
  const ToolRun issued = run({"issue", token, "--seed", "-"}, seedHex + "\n");
  ASSERT_EQ(issued.status, 0) << issued.err;
}

std::vector<store::SqlRow> ToolTestBase::sql(const std::string& statement,
                                            const std::vector<store::SqlValue>& params) {
  // A plain connection: the test sees and changes the store as it is, never
  // upgraded.
  store::Connection connection{};
  std::string error;
  std::vector<store::SqlRow> rows;
  if (!store::openConnection(store_, store::StoreAccess::kChange, connection, error)) {
    ADD_FAILURE() << error;
    return rows;
  }
  if (!connection.backend->exec(connection, statement, params, &rows, error))
    ADD_FAILURE() << statement << ": " << error;
  connection.backend->close(&connection);
  return rows;
}

std::string ToolTestBase::storedRecord(const std::string& token) {
  const auto rows = sql("SELECT record_text FROM tokens WHERE id = $1", {store::sqlText(token)});
  return rows.size() == 1 && rows[0][0] ? *rows[0][0] : std::string();
}

std::vector<std::string> ToolTestBase::bareEnvironment(
    const std::vector<std::string>& extra) const {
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
