// quorvin console-account and label as an operator runs them: what each
// needs (the key for what binds a row), what it refuses, and that no
// password ever leaves the tool.
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace quorvin::test {
namespace {

constexpr char kPassword[] = "a long console password";

class ConsoleAccounts : public ToolTest {};
INSTANTIATE_TEST_SUITE_P(Stores, ConsoleAccounts, storeBackends(), backendName);

TEST_P(ConsoleAccounts, AddListChangeAndRemove) {
  issue("ada-token");
  const ToolRun added = run({"console-account", "add", "ada", "--role", "helpdesk", "--token",
                             "ada-token"},
                            std::string(kPassword) + "\n");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "console account ada added: helpdesk, token ada-token\n");
  EXPECT_EQ(run({"console-account", "role", "ada", "--role", "auditor"}).status, 0);
  EXPECT_EQ(run({"console-account", "password", "ada"}, "another long password\n").status, 0);
  const auto listed = nlohmann::json::parse(run({"console-account", "list", "--json"}).out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "ada");
  EXPECT_EQ(listed[0]["role"], "auditor");
  EXPECT_EQ(listed[0]["token"], "ada-token");
  EXPECT_EQ(listed[0]["binding"], "bound");
  // Only the hash is kept, and it never leaves the store.
  const auto stored = sql("SELECT password_hash FROM console_accounts");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0].value_or("").rfind("$argon2id$", 0), 0u);
  for (const ToolRun& shown : {run({"console-account", "list"}),
                               run({"console-account", "list", "--json"}), run({"log", "--json"})}) {
    EXPECT_EQ(shown.out.find("argon2"), std::string::npos);
    EXPECT_EQ(shown.out.find(kPassword), std::string::npos);
  }
  EXPECT_EQ(run({"console-account", "remove", "ada"}).out, "console account ada removed\n");
  EXPECT_EQ(run({"console-account", "list"}).out, "");
}

TEST_P(ConsoleAccounts, RefusesWhatCannotBeAnAccount) {
  issue("ada-token");
  const std::string password = std::string(kPassword) + "\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
      {{"console-account", "add", "ada", "--role", "root", "--token", "ada-token"}, "--role"},
      {{"console-account", "add", "ada", "--role", "admin"}, "--token"},
      {{"console-account", "add", "ada", "--role", "admin", "--token", "nobody"}, "unknown token nobody"},
      {{"console-account", "add", "-ada", "--role", "admin", "--token", "ada-token"}, "unknown option"},
      {{"console-account", "add", "a/b", "--role", "admin", "--token", "ada-token"}, "ASCII letters and digits"},
      {{"console-account", "role", "nobody", "--role", "admin"}, "no console account nobody"},
      {{"console-account", "remove", "nobody"}, "no console account nobody"},
      {{"console-account", "rename", "ada"}, "add, list, remove, role or password"},
  };
  for (const auto& [args, message] : refused) {
    const ToolRun attempt = run(args, password);
    EXPECT_EQ(attempt.status, 2) << args[1] << " " << args[2];
    EXPECT_NE(attempt.err.find(message), std::string::npos) << message << ": " << attempt.err;
  }
  const ToolRun shortPassword = run(
      {"console-account", "add", "ada", "--role", "admin", "--token", "ada-token"}, "short\n");
  EXPECT_NE(shortPassword.err.find("at least 12 characters"), std::string::npos) << shortPassword.err;
  EXPECT_EQ(shortPassword.err.find("short\n"), std::string::npos);
  // Without the key nothing can be bound, so nothing is added.
  const ToolRun keyless = runTool(scratch_,
                                  {"console-account", "add", "ada", "--role", "admin", "--token",
                                   "ada-token"},
                                  bareEnvironment({"QUORVIN_STORE=" + store_}), password);
  EXPECT_EQ(keyless.status, 2);
  EXPECT_EQ(sql("SELECT name FROM console_accounts").size(), 0u);
  EXPECT_NE(runTool(scratch_, {"console-account", "list"}, bareEnvironment({"QUORVIN_STORE=" + store_}))
                .status,
            2);
}

}  // namespace
}  // namespace quorvin::test
