// A token's life beside its record: disable and enable, delete (its events
// stay), a new seed for an existing token, export and import with the
// store's state, old events pruned, and the JSON an operator's scripts read.
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::sqlText;

class Lifecycle : public ToolTest {};
INSTANTIATE_TEST_SUITE_P(Stores, Lifecycle, storeBackends(), backendName);

TEST_P(Lifecycle, DisabledTokensAreRefusedUntilEnabled) {
  issue("alice");
  const std::string now = passcodeOf(kSeedHex, kNowStep);
  EXPECT_EQ(run({"disable", "alice"}).out, "disabled alice\n");
  const ToolRun refused = run({"verify", "alice", now});
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(run({"list"}).out.find("alice  disabled"), std::string::npos);
  // Refused, not counted: the passcode is still unspent.
  EXPECT_EQ(nlohmann::json::parse(run({"inspect", "alice", "--json"}).out)["failures"], 0);
  EXPECT_EQ(run({"enable", "alice"}).out, "enabled alice\n");
  EXPECT_EQ(run({"verify", "alice", now}).status, 0);
  expectError(run({"disable", "nobody"}), "unknown token nobody");
}

TEST_P(Lifecycle, DeletedTokensKeepTheirEvents) {
  issue("alice");
  ASSERT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 0);
  EXPECT_EQ(run({"delete", "alice"}).out, "deleted alice; its events stay\n");
  expectError(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep + 1)}), "unknown token alice");
  expectError(run({"delete", "alice"}), "unknown token alice");
  EXPECT_EQ(countLines(run({"log", "alice"}).out), 2);
  EXPECT_EQ(run({"list"}).out, "");
  // The id is free again.
  issue("alice");
}

TEST_P(Lifecycle, ReplaceGivesANewSeedAndClearsTheState) {
  const std::string newSeed(64, 'C');
  issue("alice");
  ASSERT_EQ(runAt(kNow + 60, {"verify", "alice", passcodeOf(kSeedHex, kNowStep + 1)}).status, 0);
  ASSERT_EQ(runAt(kNow + 61, {"verify", "alice", "00000000"}).status, 1);
  expectError(run({"issue", "alice"}), "already exists");
  expectError(run({"issue", "nobody", "--replace"}), "unknown token nobody");

  const ToolRun replaced = run({"issue", "alice", "--replace", "--seed", "-"}, newSeed + "\n");
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(replaced.out, "replaced alice\n");
  const auto state = nlohmann::json::parse(run({"inspect", "alice", "--json"}).out);
  EXPECT_EQ(state["failures"], 0);
  EXPECT_EQ(state["replay_floor"], 0);
  EXPECT_EQ(state["accepted"], 0);
  // The lost device's passcodes are gone; the new one's pass.
  EXPECT_EQ(runAt(kNow + 120, {"verify", "alice", passcodeOf(kSeedHex, kNowStep + 2)}).status, 1);
  EXPECT_EQ(runAt(kNow + 120, {"verify", "alice", passcodeOf(newSeed, kNowStep + 2)}).status, 0);
}

TEST_P(Lifecycle, IssueRefusesAKeyTheStoreIsNotUnder) {
  issue("alice");
  const std::string otherKey = scratch_.file("other.key");
  ASSERT_EQ(run({"keygen", "--out", otherKey}).status, 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"issue", "bob"}, {"issue", "alice", "--replace"}}) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> withKey{"--key-file", otherKey};
    withKey.insert(withKey.end(), args.begin(), args.end());
    expectError(run(withKey), "do not open under this record key");
  }
  EXPECT_EQ(countLines(run({"export"}).out), 1);
}

TEST_P(Lifecycle, ExportAndImportCarryTheStoresState) {
  issue("alice");
  issue("bob", std::string(64, 'B'));
  ASSERT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 0);
  ASSERT_EQ(run({"verify", "bob", "00000000"}).status, 1);
  ASSERT_EQ(run({"disable", "bob"}).status, 0);
  const std::string exported = run({"export"}).out;
  const std::string lastWrong =
      sql("SELECT last_wrong FROM tokens WHERE id = 'bob'")[0][0].value_or("");
  ASSERT_EQ(lastWrong.size(), 64u);
  EXPECT_EQ(exported,
            "alice " + storedRecord("alice") + " format=2 floor=" + std::to_string(kNowStep) +
                " disabled=0 failures=0 last-failure=0 generation=1\n"
                "bob " +
                storedRecord("bob") + " format=2 floor=0 disabled=1 failures=1 last-failure=" +
                std::to_string(kNow) + " last-wrong=" + lastWrong + " generation=2\n");

  const std::string file = scratch_.file("tokens.txt");
  writeFile(file, exported);
  const std::string fresh = scratch_.file("fresh.db");
  ASSERT_EQ(run({"--store", fresh, "import", file}).status, 0);
  EXPECT_EQ(run({"--store", fresh, "export"}).out, exported);
  // The floor came along: alice's spent passcode stays spent.
  EXPECT_EQ(run({"--store", fresh, "verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 1);
  EXPECT_EQ(run({"--store", fresh, "verify", "bob", "00000000"}).status, 3);

  // Lines of the older form, TOKEN RECORD, start as new tokens do, with the
  // floor at the record's own replay position.
  const std::string older = scratch_.file("older.txt");
  writeFile(older, "alice " + storedRecord("alice") + "\n");
  const std::string third = scratch_.file("third.db");
  ASSERT_EQ(run({"--store", third, "import", older}).status, 0);
  EXPECT_EQ(run({"--store", third, "export"}).out,
            "alice " + storedRecord("alice") + " format=2 floor=" + std::to_string(kNowStep) +
                " disabled=0 failures=0 last-failure=0 generation=1\n");

  // A service whose budget of day searches turned a wrong login away marks
  // the row's last wrong attempt as owing its search: carried as it stands.
  const std::string owed = "alice " + storedRecord("alice") + " format=2 floor=" +
                           std::to_string(kNowStep) + " disabled=0 failures=1 last-failure=" +
                           std::to_string(kNow) + " last-wrong=owed:" + std::string(64, 'a') +
                           " generation=1\n";
  writeFile(older, owed);
  const std::string fourth = scratch_.file("fourth.db");
  ASSERT_EQ(run({"--store", fourth, "import", older}).status, 0);
  EXPECT_EQ(run({"--store", fourth, "export"}).out, owed);
}

// A line is the whole row: the PIN's hash, the enrolment, the throttle and
// the disabled flag go through export and import, into another store and
// back into the same one. A PIN left behind would let the passcode alone in.
TEST_P(Lifecycle, ExportAndImportKeepPinPendingThrottleAndDisabled) {
  issue("carol");
  ASSERT_EQ(run({"pin", "set", "carol"}, "2468\n").status, 0);
  issue("dave", std::string(64, 'D'));
  ASSERT_EQ(run({"verify", "dave", "00000000"}).status, 1);
  ASSERT_EQ(run({"verify", "dave", "11111111"}).status, 1);
  ASSERT_EQ(run({"disable", "dave"}).status, 0);
  ASSERT_EQ(run({"enrol", "erin", "--app-url", "https://tokens.example/"}).status, 0);
  const std::string exported = run({"export"}).out;
  ASSERT_EQ(countLines(exported), 3);
  const std::string file = scratch_.file("tokens.txt");
  writeFile(file, exported);

  const auto inspect = [&](const std::string& store, const std::string& token) {
    return nlohmann::json::parse(run({"--store", store, "inspect", token, "--json"}).out);
  };
  const nlohmann::json before[] = {inspect(store_, "carol"), inspect(store_, "dave"),
                                   inspect(store_, "erin")};
  const std::string fresh = scratch_.file("fresh.db");
  ASSERT_EQ(run({"--store", fresh, "import", file}).status, 0);
  // Into the same store (and backend) again, once its tokens are gone.
  for (const char* token : {"carol", "dave", "erin"}) ASSERT_EQ(run({"delete", token}).status, 0);
  ASSERT_EQ(run({"import", file}).status, 0);

  // The same store has handed out these generations already: each token
  // there is of a new one, and nothing else about it changed.
  const auto withoutGenerations = [](std::string lines) {
    for (std::size_t at; (at = lines.find(" generation=")) != std::string::npos;)
      lines.erase(at, lines.find('\n', at) - at);
    return lines;
  };
  EXPECT_EQ(run({"--store", fresh, "export"}).out, exported);
  EXPECT_EQ(withoutGenerations(run({"export"}).out), withoutGenerations(exported));
  EXPECT_EQ(sql("SELECT MIN(generation) FROM tokens")[0][0].value_or(""), "4");
  for (const std::string& store : {fresh, store_}) {
    SCOPED_TRACE(store == fresh ? "another store" : "the same store");
    const std::string tokens[] = {"carol", "dave", "erin"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(inspect(store, tokens[i]), before[i]) << tokens[i];
    EXPECT_EQ(inspect(store, "carol")["pin"], true);
    EXPECT_EQ(inspect(store, "dave")["failures"], 2);
    EXPECT_EQ(inspect(store, "erin")["pending"], true);

    // Each try spends its passcode: a new step for each.
    const auto carol = [&](int step, std::vector<std::string> extra, const std::string& input) {
      std::vector<std::string> args{"--store", store, "verify", "carol",
                                    passcodeOf(kSeedHex, kNowStep + step)};
      args.insert(args.end(), extra.begin(), extra.end());
      return runAt(kNow + 60 * step, args, input).status;
    };
    EXPECT_EQ(carol(0, {}, ""), 1);
    EXPECT_EQ(carol(1, {"--with-pin"}, "1357\n"), 1);
    EXPECT_EQ(carol(2, {"--with-pin"}, "2468\n"), 0);
    EXPECT_EQ(run({"--store", store, "verify", "dave", passcodeOf(std::string(64, 'D'), kNowStep)})
                  .status,
              3);
    const ToolRun pending =
        run({"--store", store, "verify", "erin", passcodeOf(kSeedHex, kNowStep)});
    EXPECT_EQ(pending.status, 1);
    EXPECT_NE(run({"--store", store, "log", "erin"}).out.find("pending"), std::string::npos);
  }
}

// Only texts the sealer could have written are kept: the library's decoder
// reads anything, and a NUL or a byte PostgreSQL refuses would cut the text.
TEST_P(Lifecycle, ImportTakesOnlyCanonicalRecordTexts) {
  issue("alice");
  const std::string good = storedRecord("alice");
  const auto with = [&](std::size_t at, char c) {
    std::string text = good;
    text[at] = c;
    return text;
  };
  // The last character before the padding carries 2 bits of the last byte;
  // the other 4 must be zero.
  const std::size_t last = kRecordTextLength - 3;
  // At a "/" the lenient decoder reads any stray byte as the same value, so
  // the record still opens: only the store's own check refuses it.
  const std::size_t slash = good.find('/') != std::string::npos ? good.find('/') : 40;
  const char lastNoncanonical = good[last] == 'A' ? 'B' : static_cast<char>(good[last] ^ 1);
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"a NUL", with(slash, '\0'), "not a record text"},
      {"a 0xFF byte", with(slash, '\xff'), "not a record text"},
      {"a character outside the alphabet", with(40, '*'), "not a record text"},
      {"padding in the middle", with(40, '='), "not a record text"},
      {"nonzero bits below the last byte", with(last, lastNoncanonical), "not a record text"},
      {"one character short", good.substr(1), "not a record text"},
      {"unknown field", good + " colour=blue", "unknown field colour"},
      {"a field twice", good + " floor=1 floor=2", "floor appears twice"},
      {"disabled neither 0 nor 1", good + " disabled=yes", "disabled wants 0 or 1"},
      {"negative failures", good + " failures=-1", "failures wants a whole number"},
      {"a newer format", good + " format=4 floor=1 disabled=0 failures=0 last-failure=0",
       "format 4 is newer"},
      {"format 2 without its floor", good + " format=2 disabled=0 failures=0 last-failure=0",
       "floor is missing"},
      {"a PIN hash that is none", good + " pin=2468", "pin is not one the store writes"},
      {"a fingerprint that is none", good + " last-wrong=abc", "last-wrong is not one"},
  };
  const std::string fresh = scratch_.file("fresh.db");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = scratch_.file("bad.txt");
    writeFile(file, "# a comment line\nbob " + c.text + "\n");
    const ToolRun refused = run({"--store", fresh, "import", file});
    expectError(refused, c.message);
    EXPECT_EQ(refused.err.rfind("quorvin import: line 2: ", 0), 0u) << refused.err;
  }
  EXPECT_EQ(access(fresh.c_str(), F_OK), -1);
}

TEST_P(Lifecycle, PruneDeletesOnlyOldEvents) {
  issue("alice");
  const int64_t day = 86400;
  for (const int64_t age : {40, 31, 29, 1, 0})
    ASSERT_EQ(runAt(kNow - age * day, {"verify", "alice", "00000000"}).status, 1);
  const ToolRun pruned = run({"prune", "--older-than", "30"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "pruned 2 events from before 2023-10-15T22:13:20Z\n");
  EXPECT_EQ(countLines(run({"log"}).out), 3);
  expectError(run({"prune"}), "--older-than DAYS is required");
  expectError(run({"prune", "--older-than", "-1"}), "--older-than wants a whole number of days");
}

TEST_P(Lifecycle, ListAndInspectInJson) {
  issue("alice");
  issue("bob", std::string(64, 'B'));
  ASSERT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 0);
  ASSERT_EQ(run({"disable", "bob"}).status, 0);
  const auto list = nlohmann::json::parse(run({"list", "--json"}).out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0],
            nlohmann::json({{"token", "alice"},
                            {"disabled", false},
                            {"bound", true},
                            {"failures", 0},
                            {"refused_until", nullptr},
                            {"last_accept", "2023-11-14T22:13:20Z"},  // the login, as inspect shows it
                            {"replay_floor", kNowStep},
                            {"pending", false},
                            {"enrol_expires", nullptr},
                            {"enrol_expired", false},
                            {"confirmed_at", nullptr},
                            {"pin", false},
                            {"pin_changed", nullptr},
                            {"user", "alice"},  // a token of no user is its own
                            {"label", nullptr}}));
  EXPECT_EQ(list[1]["disabled"], true);
  EXPECT_EQ(list[1]["last_accept"], nullptr);

  const auto inspect = nlohmann::json::parse(run({"inspect", "alice", "--json"}).out);
  EXPECT_EQ(inspect,
            nlohmann::json({{"token", "alice"},
                            {"drift", 0},
                            {"accepted", 1},
                            {"last_accepted", "2023-11-14T22:13:20Z"},
                            {"rejected", 0},
                            {"last_rejected", nullptr},
                            {"last_match", "2023-11-14T22:13:20Z"},
                            {"last_token_step", kNowStep},
                            {"replay_floor", kNowStep},
                            {"disabled", false},
                            {"failures", 0},
                            {"refused_until", nullptr},
                            {"pending", false},
                            {"enrol_expires", nullptr},
                            {"confirmed_at", nullptr},
                            {"pin", false},
                            {"pin_changed", nullptr},
                            {"user", "alice"},  // a token of no user is its own
                            {"label", nullptr}}));
}

}  // namespace
}  // namespace quorvin::test
