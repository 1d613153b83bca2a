// Users own tokens: the owner a token is given, moved and taken from, bound
// under the record key; a user's tokens and labels as the help desk reads
// them; owners and labels carried by export and import.
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::sqlText;

class Users : public ToolTest {};
INSTANTIATE_TEST_SUITE_P(Stores, Users, storeBackends(), backendName);

TEST_P(Users, AssignUnassignAndTheUsersTokens) {
  issue("alice");  // a token of no user: its own user
  ASSERT_EQ(run({"issue", "alice-spare", "--user", "alice", "--label", "Alice Example's spare",
                 "--seed", "-"},
                std::string(64, 'B') + "\n")
                .out,
            "issued alice-spare\nuser alice\n");
  issue("bob");
  EXPECT_EQ(run({"assign", "bob", "alice"}).out, "assigned bob to alice\n");
  const auto user = nlohmann::json::parse(run({"user", "alice", "--json"}).out);
  ASSERT_EQ(user["tokens"].size(), 3u);
  EXPECT_EQ(user["tokens"][0]["token"], "alice");
  EXPECT_EQ(user["tokens"][1]["token"], "alice-spare");
  EXPECT_EQ(user["tokens"][1]["label"], "Alice Example's spare");
  EXPECT_EQ(user["tokens"][1]["kind"], "quorvin");
  EXPECT_EQ(user["tokens"][2]["token"], "bob");
  EXPECT_EQ(user["tokens"][2]["state"], "enabled");
  // bob is alice's now: no user of its own.
  expectError(run({"user", "bob"}), "unknown user bob");
  EXPECT_EQ(run({"unassign", "bob"}).out, "unassigned bob (its own user)\n");
  EXPECT_EQ(nlohmann::json::parse(run({"user", "bob", "--json"}).out)["tokens"].size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(run({"list", "--user", "alice", "--json"}).out).size(), 2u);
  // Labels are found in any case, and shown.
  const auto found = nlohmann::json::parse(run({"list", "--label", "alice example", "--json"}).out);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["token"], "alice-spare");
  EXPECT_EQ(found[0]["user"], "alice");
  EXPECT_NE(run({"list"}).out.find("alice-spare  enabled"), std::string::npos);
  EXPECT_NE(run({"list"}).out.find("user alice  label \"Alice Example's spare\""),
            std::string::npos);
  EXPECT_EQ(run({"label", "bob", "Bob's phone"}).out, "labelled bob\n");
  EXPECT_EQ(nlohmann::json::parse(run({"inspect", "bob", "--json"}).out)["label"], "Bob's phone");
  expectError(run({"assign", "bob", "not a name"}), "not a valid user name");
  expectError(run({"assign", "nobody", "alice"}), "unknown token nobody");
  expectError(run({"label", "bob", "two\nlines"}), "no control character");
}

// Whoever writes the store without the key cannot give a token to another
// user, nor take one from its user: the row no longer verifies.
TEST_P(Users, AnOwnerChangedWithoutTheKeyIsDamage) {
  issue("alice");
  issue("mallory", std::string(64, 'C'));
  ASSERT_EQ(run({"assign", "alice", "alice-person"}).status, 0);
  ASSERT_EQ(run({"assign", "mallory", "mallory-person"}).status, 0);
  const std::vector<store::SqlRow> before = sql("SELECT binding FROM tokens WHERE id = 'alice'");
  sql("UPDATE tokens SET owner = 'mallory-person' WHERE id = 'alice'");
  expectError(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}), "damaged");
  sql("UPDATE tokens SET owner = NULL WHERE id = 'alice'");
  expectError(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}), "damaged");
  sql("UPDATE tokens SET owner = 'alice-person' WHERE id = 'alice'");
  EXPECT_EQ(sql("SELECT binding FROM tokens WHERE id = 'alice'"), before);
  EXPECT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).out, "accepted\n");
  // A label decides nothing: changed behind the tool's back, the row stays good.
  sql("UPDATE tokens SET label = 'renamed' WHERE id = 'alice'");
  EXPECT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep + 1)}).out, "accepted\n");
}

TEST_P(Users, ExportAndImportKeepOwnerAndLabel) {
  issue("alice");
  issue("plain");
  ASSERT_EQ(run({"assign", "alice", "alice-person"}).status, 0);
  ASSERT_EQ(run({"label", "alice", "Alice's 100% phone"}).status, 0);
  const std::string lines = run({"export"}).out;
  EXPECT_NE(lines.find(" format=3 "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" owner=alice-person label=Alice's%20100%25%20phone\n"), std::string::npos)
      << lines;
  // A token of no user and no label is written as before users.
  EXPECT_NE(lines.find("plain " + storedRecord("plain") + " format=2 "), std::string::npos);
  const std::string file = scratch_.file("lines.txt");
  writeFile(file, lines);
  const std::string fresh = scratch_.file("fresh.db");
  ASSERT_EQ(run({"--store", fresh, "import", file}).status, 0);
  const auto user = nlohmann::json::parse(run({"--store", fresh, "user", "alice-person", "--json"}).out);
  ASSERT_EQ(user["tokens"].size(), 1u);
  EXPECT_EQ(user["tokens"][0]["label"], "Alice's 100% phone");
  EXPECT_EQ(run({"--store", fresh, "verify", "alice", passcodeOf(kSeedHex, kNowStep)}).out,
            "accepted\n");
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {" owner=not%20valid", "owner is not one the store writes"},
           {" label=%2", "label is not one the store writes"},
           {" label=a label=b", "label appears twice"}}) {
    SCOPED_TRACE(text);
    writeFile(file, "carol " + storedRecord("plain") + text + "\n");
    expectError(run({"--store", scratch_.file("other.db"), "import", file}), message);
  }
}

TEST_P(Users, EnrolForAUserAloneAndFromAList) {
  const char* app = "https://tokens.example/app/";
  ASSERT_EQ(run({"enrol", "alice-phone", "--user", "alice", "--label", "Alice's phone",
                 "--app-url", app})
                .status,
            0);
  const std::string list = scratch_.file("list.txt");
  writeFile(list, "alice-spare user=alice Alice's spare\nbob Bob Example\n");
  ASSERT_EQ(run({"enrol", "--from", list, "--out-dir", scratch_.file("out"), "--app-url", app})
                .status,
            0);
  const auto user = nlohmann::json::parse(run({"user", "alice", "--json"}).out);
  ASSERT_EQ(user["tokens"].size(), 2u);
  EXPECT_EQ(user["tokens"][0]["label"], "Alice's phone");
  EXPECT_EQ(user["tokens"][0]["state"], "pending");
  EXPECT_EQ(user["tokens"][1]["label"], "Alice's spare");
  const auto bob = nlohmann::json::parse(run({"inspect", "bob", "--json"}).out);
  EXPECT_EQ(bob["user"], "bob");
  EXPECT_EQ(bob["label"], "Bob Example");
  writeFile(list, "carol user=not%20a%20name\n");
  expectError(run({"enrol", "--from", list, "--out-dir", scratch_.file("out2"), "--app-url", app}),
              "not a valid user name");
}

// A user's row goes with its tokens: its PIN, its failure count and its
// backup codes' digests; the codes log in from the imported store.
TEST_P(Users, ExportAndImportKeepTheUsersPinAndBackupCodes) {
  issue("alice-phone");
  ASSERT_EQ(run({"assign", "alice-phone", "alice"}).status, 0);
  const ToolRun codes = run({"backup-codes", "alice", "--count", "2"});
  ASSERT_EQ(codes.status, 0);
  const std::string first = codes.out.substr(0, codes.out.find('\n'));
  ASSERT_EQ(run({"pin", "set", "alice"}, "2468\n").status, 0);
  EXPECT_EQ(run({"verify", "alice", "00000000", "--as-user"}).status, 1);
  const std::string lines = run({"export"}).out;
  EXPECT_NE(lines.find("\nuser=alice format=3 failures=1 "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" backup-codes="), std::string::npos) << lines;
  // Three writes of the row: the codes, the PIN, the failure.
  EXPECT_NE(lines.find(" generation=3\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(first), std::string::npos) << "a code in the export";
  const std::string file = scratch_.file("lines.txt");
  writeFile(file, lines);
  const std::string fresh = scratch_.file("fresh.db");
  ASSERT_EQ(run({"--store", fresh, "import", file}).status, 0);
  const auto user = nlohmann::json::parse(run({"--store", fresh, "user", "alice", "--json"}).out);
  EXPECT_EQ(user["pin"], true);
  EXPECT_EQ(user["failures"], 1);
  EXPECT_EQ(user["backup_codes_left"], 2);
  // The imported row goes on from the generation it had.
  EXPECT_NE(run({"--store", fresh, "export"}).out.find(" generation=4\n"), std::string::npos);
  // The PIN came along: a code without it fails, with it logs in, once.
  EXPECT_EQ(run({"--store", fresh, "verify", "alice", first, "--as-user"}).out, "rejected\n");
  const std::string second = codes.out.substr(codes.out.find('\n') + 1, 14);
  EXPECT_EQ(run({"--store", fresh, "verify", "alice", second, "--as-user", "--with-pin"}, "2468\n").out,
            "accepted\n");
  EXPECT_EQ(run({"--store", fresh, "verify", "alice", second, "--as-user", "--with-pin"}, "2468\n").out,
            "rejected\n");
  // A user twice, or one the store has, imports nothing.
  writeFile(file, lines);
  expectError(run({"--store", fresh, "import", file}), "already in the store");
}

// A rekey binds the users' rows under the new key, PIN and failures kept; a
// set of backup codes, whose digests the old key made, is dropped and named.
TEST_P(Users, RekeyRebindsUsersAndDropsTheirBackupCodes) {
  issue("alice-phone");
  ASSERT_EQ(run({"assign", "alice-phone", "alice"}).status, 0);
  ASSERT_EQ(run({"backup-codes", "alice", "--count", "2"}).status, 0);
  ASSERT_EQ(run({"pin", "set", "alice"}, "2468\n").status, 0);
  EXPECT_EQ(run({"verify", "alice", "00000000", "--as-user"}).status, 1);
  const std::string newKey = scratch_.file("new.key");
  ASSERT_EQ(run({"keygen", "--out", newKey}).status, 0);
  const ToolRun rekey = run({"rekey", "--new-key-file", newKey});
  EXPECT_EQ(rekey.status, 0) << rekey.err;
  EXPECT_NE(rekey.out.find("backup codes of user alice dropped"), std::string::npos) << rekey.out;
  const auto user =
      nlohmann::json::parse(run({"--key-file", newKey, "user", "alice", "--json"}).out);
  EXPECT_EQ(user["damaged"], false);
  EXPECT_EQ(user["pin"], true);
  EXPECT_EQ(user["failures"], 1);
  EXPECT_EQ(user["backup_codes_left"], 0);
  EXPECT_EQ(run({"--key-file", newKey, "verify", "alice", passcodeOf(kSeedHex, kNowStep),
                 "--as-user", "--with-pin"},
                "2468\n")
                .out,
            "accepted\n");
}

}  // namespace
}  // namespace quorvin::test
