// A store of the previous release (schema 2) is upgraded by the first command
// that changes it, with the record key: every record that opens is bound to
// its token and verifies as before; one that does not is listed and never
// verified. Without the key, and for commands that only read, the store is
// left exactly as it was.
#include <nlohmann/json.hpp>

#include "src/api/record_key.h"
#include "store/row_binding.h"
#include "store/user_row.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::sqlInteger;
using store::sqlText;

class SchemaUpgrade : public ToolTest {
 protected:
  // schemaTwo replaces the test's store by one of schema 2, made with that
  // release's statements, holding |tokens| (id, record text) with two
  // failures each and one event.
  void schemaTwo(const std::vector<std::pair<std::string, std::string>>& tokens) {
    for (const char* table :
         {"tokens", "events", "schema_version", "generations", "console_accounts", "users"})
      sql("DROP TABLE " + std::string(table));
    store::Connection raw{};
    std::string error;
    ASSERT_TRUE(store::openConnection(store_, store::StoreAccess::kChange, raw, error)) << error;
    std::vector<std::string> statements{
        "CREATE TABLE schema_version (version INTEGER NOT NULL)",
        "INSERT INTO schema_version VALUES (2)",
        "CREATE TABLE tokens (id TEXT PRIMARY KEY, record_text TEXT NOT NULL)",
        std::string("CREATE TABLE events (id ") + raw.backend->serialKey +
            ", time BIGINT NOT NULL, token TEXT NOT NULL, export TEXT NOT NULL,"
            " result TEXT NOT NULL, drift_before INTEGER, drift_after INTEGER)",
        "CREATE INDEX events_by_token ON events (token, id)",
        "ALTER TABLE tokens ADD COLUMN failures BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN last_failure BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN last_wrong TEXT",
        "INSERT INTO events (time, token, export, result, drift_before, drift_after)"
        " VALUES (1699990000, 'alice', 'athn', 'rejected', 0, 0)",
    };
    for (const auto& [id, text] : tokens)
      statements.push_back("INSERT INTO tokens (id, record_text, failures, last_failure) VALUES ('" +
                           id + "', '" + text + "', 2, " + std::to_string(kNow - 600) + ")");
    for (const std::string& statement : statements)
      EXPECT_TRUE(raw.backend->exec(raw, statement, {}, nullptr, error))
          << statement << ": " << error;
    raw.backend->close(&raw);
  }

  // beforeUserGenerations takes a current store back to schema 10: its users'
  // rows bound as that release bound them (the binding made here, as it made
  // it, with the key), no generation column.
  void beforeUserGenerations() {
    RecordKey key{};
    ASSERT_EQ(readRecordKeyFile(keyFile_.c_str(), key), KeyStatus::kLoaded);
    store::Store s;
    std::string error;
    std::vector<store::UserRow> users;
    ASSERT_TRUE(store::openStore(store_, store::StoreAccess::kChange, &key, s, error)) << error;
    ASSERT_TRUE(store::listUsers(s, users, error)) << error;
    store::closeStore(s);
    for (store::UserRow& user : users) {
      ASSERT_TRUE(store::isUserBound(key, user)) << user.name;
      EXPECT_GT(user.generation, 0) << user.name;
      user.generation = 0;
      sql("UPDATE users SET binding = $1 WHERE name = $2",
          {sqlText(store::userBindingOf(key, user)), sqlText(user.name)});
    }
    sql("ALTER TABLE users DROP COLUMN generation");
    sql("UPDATE schema_version SET version = 10");
  }

  // beforeUsers takes a current store back to schema 9, before users, their
  // rows, tokens' owners and labels.
  void beforeUsers() {
    sql("DROP INDEX tokens_by_owner");
    sql("DROP TABLE users");
    sql("ALTER TABLE events DROP COLUMN user_name");
    for (const char* column : {"owner", "label"})
      sql(std::string("ALTER TABLE tokens DROP COLUMN ") + column);
    sql("UPDATE schema_version SET version = 9");
  }

  // beforeConsole takes a current store back to schema 8, before the
  // console's accounts and console actions in the events.
  void beforeConsole() {
    beforeUsers();
    sql("DROP TABLE console_accounts");
    sql("DROP INDEX events_by_export");
    for (const char* column : {"console_account", "console_role", "console_action", "console_target"})
      sql(std::string("ALTER TABLE events DROP COLUMN ") + column);
    sql("UPDATE schema_version SET version = 8");
  }

  // beforeGenerations turns the test's store into one of schema 6: its rows
  // bound as a release without generations bound them (the binding made
  // here, as that release made it, with the key), no generation column, no
  // counter and no clock-fix columns.
  void beforeGenerations() {
    RecordKey key{};
    ASSERT_EQ(readRecordKeyFile(keyFile_.c_str(), key), KeyStatus::kLoaded);
    store::Store s;
    std::string error;
    std::vector<store::TokenRow> rows;
    ASSERT_TRUE(store::openStore(store_, store::StoreAccess::kChange, &key, s, error)) << error;
    ASSERT_TRUE(store::listTokens(s, rows, error)) << error;
    store::closeStore(s);
    for (store::TokenRow& row : rows) {
      ASSERT_TRUE(store::isBound(key, row)) << row.token;
      row.state.generation = 0;
      sql("UPDATE tokens SET binding = $1 WHERE id = $2",
          {sqlText(store::bindingOf(key, row)), sqlText(row.token)});
    }
    // After the rows are bound again: opening the store upgrades it.
    beforeConsole();
    for (const char* column : {"generation", "jump_floor", "jump_step", "spent_from", "spent_to"})
      sql(std::string("ALTER TABLE tokens DROP COLUMN ") + column);
    sql("DROP TABLE generations");
    sql("UPDATE schema_version SET version = 6");
  }

  // snapshot is everything the store holds, for "left as it was".
  std::vector<store::SqlRow> snapshot() {
    std::vector<store::SqlRow> all = sql("SELECT * FROM schema_version");
    for (const char* query :
         {"SELECT * FROM tokens ORDER BY id", "SELECT * FROM events ORDER BY id"})
      for (auto& row : sql(query)) all.push_back(std::move(row));
    return all;
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, SchemaUpgrade, storeBackends(), backendName);

TEST_P(SchemaUpgrade, TokensVerifyAsBeforeAndUnopenedRecordsAreListed) {
  issue("alice");
  const std::string alice = storedRecord("alice");
  const std::string otherKey = scratch_.file("other.key");
  ASSERT_EQ(run({"keygen", "--out", otherKey}).status, 0);
  const std::string otherStore = scratch_.file("other.db");
  ASSERT_EQ(run({"--store", otherStore, "--key-file", otherKey, "issue", "carol"}).status, 0);
  const std::string carol = run({"--store", otherStore, "export"}).out.substr(6, kRecordTextLength);
  schemaTwo({{"alice", alice}, {"carol", carol}});
  const auto before = snapshot();

  // Commands that only read never upgrade.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"export"}, {"log"}, {"inspect", "alice"}, {"code", "alice"}}) {
    SCOPED_TRACE(args[0]);
    expectError(run(args), "schema version 2");
  }
  // Without the key the upgrade is refused.
  const std::vector<std::string> keyless = bareEnvironment({"QUORVIN_STORE=" + store_});
  const ToolRun refused = runTool(scratch_, {"delete", "nobody"}, keyless);
  expectError(refused, "needs the record key");
  EXPECT_EQ(snapshot(), before);

  // With it, the first change upgrades; carol's record does not open.
  const ToolRun verify = run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out, "accepted\n");
  EXPECT_NE(verify.err.find("left carol unbound"), std::string::npos) << verify.err;
  EXPECT_EQ(sql("SELECT version FROM schema_version")[0][0].value_or(""),
            std::to_string(store::kSchemaVersion));
  expectError(run({"verify", "carol", "12345678"}), "unbound");
  const ToolRun list = run({"list"});
  EXPECT_NE(list.out.find("carol  unbound"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("alice  enabled  failures 0"), std::string::npos) << list.out;

  // The old event reads as it was, without a reason.
  const auto events = nlohmann::json::parse(run({"log", "--json"}).out);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["result"], "rejected");
  EXPECT_EQ(events[0]["reason"], nullptr);
  EXPECT_EQ(events[1]["result"], "accepted");
  EXPECT_EQ(events[2]["reason"], "damaged");
  // The replay rule carried over: the accepted passcode stays spent.
  EXPECT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 1);
}

TEST_P(SchemaUpgrade, FailureCountsCarryOverIntoTheBinding) {
  issue("alice");
  schemaTwo({{"alice", storedRecord("alice")}});
  const ToolRun upgrade = run({"upgrade"});
  EXPECT_EQ(upgrade.status, 0) << upgrade.err;
  EXPECT_EQ(upgrade.out,
            "the store is at schema version " + std::to_string(store::kSchemaVersion) + "\n");
  const auto state = nlohmann::json::parse(run({"inspect", "alice", "--json"}).out);
  EXPECT_EQ(state["failures"], 2);
  // Bound with its failure count: unlock works on it, a further upgrade
  // changes nothing.
  EXPECT_EQ(run({"unlock", "alice"}).out, "unlocked alice: 2 failures cleared\n");
  EXPECT_EQ(run({"upgrade"}).status, 0);
}

// A store of schema 3 (bound rows, no enrolments) gains the enrolment
// columns without the key: its rows stay bound as they were, and verify.
TEST_P(SchemaUpgrade, SchemaThreeUpgradesWithoutTheKeyAndStaysBound) {
  issue("alice");
  EXPECT_EQ(run({"verify", "alice", "00000000"}).status, 1);
  beforeGenerations();
  for (const char* column : {"enrol_expires", "confirmed_at", "pin_hash", "pin_changed"})
    sql(std::string("ALTER TABLE tokens DROP COLUMN ") + column);
  // Nor the origins of events.
  sql("DROP INDEX events_by_time");
  for (const char* column : {"front_end", "peer", "nas", "calling_station", "pam_service",
                             "pam_rhost", "pam_tty"})
    sql(std::string("ALTER TABLE events DROP COLUMN ") + column);
  sql("UPDATE schema_version SET version = 3");
  const std::vector<std::string> keyless = bareEnvironment({"QUORVIN_STORE=" + store_});
  // delete needs no key; its opening of the store upgrades it.
  expectError(runTool(scratch_, {"delete", "nobody"}, keyless), "unknown token nobody");
  EXPECT_EQ(sql("SELECT version FROM schema_version")[0][0].value_or(""),
            std::to_string(store::kSchemaVersion));
  EXPECT_EQ(sql("SELECT enrol_expires, confirmed_at FROM tokens")[0],
            (store::SqlRow{std::string("0"), std::string("0")}));
  // The event from before tells no origin.
  const auto events = nlohmann::json::parse(run({"log", "--json"}).out);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["front_end"], nullptr);
  EXPECT_EQ(events[0]["peer"], nullptr);
  EXPECT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).out, "accepted\n");
  EXPECT_EQ(run({"unlock", "alice"}).status, 0);
}

// A store without PINs gains their columns without the key: its rows, bound
// as before PINs existed, stay bound, and take a PIN afterwards.
TEST_P(SchemaUpgrade, StoreWithoutPinsUpgradesWithoutTheKeyAndStaysBound) {
  issue("alice");
  ASSERT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 0);
  // Back to the schema before PINs, and before the events told where an
  // attempt came from.
  beforeGenerations();
  for (const char* column : {"pin_hash", "pin_changed"})
    sql(std::string("ALTER TABLE tokens DROP COLUMN ") + column);
  for (const char* column :
       {"front_end", "peer", "nas", "calling_station", "pam_service", "pam_rhost", "pam_tty"})
    sql(std::string("ALTER TABLE events DROP COLUMN ") + column);
  sql("DROP INDEX events_by_time");
  sql("UPDATE schema_version SET version = 4");
  const std::vector<std::string> keyless = bareEnvironment({"QUORVIN_STORE=" + store_});
  expectError(runTool(scratch_, {"delete", "nobody"}, keyless), "unknown token nobody");
  EXPECT_EQ(sql("SELECT version FROM schema_version")[0][0].value_or(""),
            std::to_string(store::kSchemaVersion));
  EXPECT_EQ(sql("SELECT pin_hash, pin_changed FROM tokens")[0],
            (store::SqlRow{std::nullopt, std::string("0")}));
  EXPECT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep + 1)}).out, "accepted\n");
  ASSERT_EQ(run({"pin", "set", "alice"}, "2468\n").status, 0);
  EXPECT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep + 2), "--with-pin"}, "2468\n").out,
            "accepted\n");
}

// A store of schema 6 gains generations without the key: its rows, bound as
// before generations existed (generation 0), stay bound and verify, with
// their PINs; the next new or replaced token takes a generation above them.
TEST_P(SchemaUpgrade, StoreWithoutGenerationsUpgradesWithoutTheKeyAndStaysBound) {
  issue("alice");
  issue("bob", std::string(64, 'B'));
  ASSERT_EQ(run({"pin", "set", "bob"}, "2468\n").status, 0);
  ASSERT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 0);
  beforeGenerations();
  const std::vector<std::string> keyless = bareEnvironment({"QUORVIN_STORE=" + store_});
  expectError(runTool(scratch_, {"delete", "nobody"}, keyless), "unknown token nobody");
  EXPECT_EQ(sql("SELECT version FROM schema_version")[0][0].value_or(""),
            std::to_string(store::kSchemaVersion));
  EXPECT_EQ(sql("SELECT generation FROM tokens ORDER BY id"),
            (std::vector<store::SqlRow>{{std::string("0")}, {std::string("0")}}));
  EXPECT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).out, "rejected\n")
      << "still spent";
  EXPECT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep + 1)}).out, "accepted\n");
  EXPECT_EQ(run({"verify", "bob", passcodeOf(std::string(64, 'B'), kNowStep), "--with-pin"},
                "2468\n")
                .out,
            "accepted\n");
  ASSERT_EQ(run({"issue", "alice", "--replace", "--seed", "-"}, std::string(kSeedHex) + "\n")
                .status,
            0);
  issue("carol");
  EXPECT_EQ(sql("SELECT generation FROM tokens ORDER BY id"),
            (std::vector<store::SqlRow>{
                {std::string("1")}, {std::string("0")}, {std::string("2")}}));
}

// Users' rows from before their generations upgrade without the key and
// stay bound: their failures, PIN and backup codes read as they were, and
// the next write gives the row its first generation.
TEST_P(SchemaUpgrade, UsersWithoutGenerationsUpgradeWithoutTheKeyAndStayBound) {
  issue("alice-phone");
  ASSERT_EQ(run({"assign", "alice-phone", "alice"}).status, 0);
  ASSERT_EQ(run({"pin", "set", "alice"}, "2468\n").status, 0);
  ASSERT_EQ(run({"backup-codes", "alice", "--count", "2"}).status, 0);
  ASSERT_EQ(run({"verify", "alice-phone", "11111111"}).out, "rejected\n");
  beforeUserGenerations();
  const std::vector<std::string> keyless = bareEnvironment({"QUORVIN_STORE=" + store_});
  expectError(runTool(scratch_, {"delete", "nobody"}, keyless), "unknown token nobody");
  EXPECT_EQ(sql("SELECT version FROM schema_version")[0][0].value_or(""),
            std::to_string(store::kSchemaVersion));
  EXPECT_EQ(sql("SELECT generation FROM users"),
            (std::vector<store::SqlRow>{{std::string("0")}}));
  const auto user = nlohmann::json::parse(run({"user", "alice", "--json"}).out);
  EXPECT_EQ(user["damaged"], false);
  EXPECT_EQ(user["failures"], 1);
  EXPECT_EQ(user["pin"], true);
  EXPECT_EQ(user["backup_codes_left"], 2);
  EXPECT_EQ(run({"unlock", "alice"}).status, 0);
  EXPECT_EQ(sql("SELECT generation FROM users"),
            (std::vector<store::SqlRow>{{std::string("1")}}));
  EXPECT_EQ(nlohmann::json::parse(run({"user", "alice", "--json"}).out)["damaged"], false);
}

// A store from before the console gains its tables and columns without the
// key: its rows stay bound, its events read as before, and it takes
// accounts and labels afterwards.
TEST_P(SchemaUpgrade, StoreWithoutTheConsoleUpgradesWithoutTheKey) {
  issue("alice");
  ASSERT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 0);
  beforeConsole();
  const std::vector<std::string> keyless = bareEnvironment({"QUORVIN_STORE=" + store_});
  expectError(runTool(scratch_, {"delete", "nobody"}, keyless), "unknown token nobody");
  EXPECT_EQ(sql("SELECT version FROM schema_version")[0][0].value_or(""),
            std::to_string(store::kSchemaVersion));
  const auto events = nlohmann::json::parse(run({"log", "--json"}).out);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["console_action"], nullptr);
  EXPECT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep + 1)}).out, "accepted\n");
  ASSERT_EQ(run({"label", "alice", "Alice Example"}).status, 0);
  const ToolRun added = run({"console-account", "add", "ada", "--role", "admin", "--token", "alice"},
                            "a long console password\n");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(run({"console-account", "list"}).out.find("ada  admin     token alice"), std::string::npos);
}

// An empty file is not a store, and a command that only reads leaves it so.
TEST_F(SqliteToolTest, ReadingNeverCreatesOrChangesAStore) {
  const std::string empty = scratch_.file("empty.db");
  writeFile(empty, "");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"export"}, {"log"}, {"inspect", "alice"}, {"code", "alice"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> withStore{"--store", empty};
    withStore.insert(withStore.end(), args.begin(), args.end());
    EXPECT_EQ(run(withStore).status, 2);
    EXPECT_EQ(readFile(empty), "");
    EXPECT_EQ(access((empty + "-wal").c_str(), F_OK), -1);
  }
}

}  // namespace
}  // namespace quorvin::test
