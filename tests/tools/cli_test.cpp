// Every command of the quorvin binary, run as an operator runs it, errors
// included: the output, the exit status and what the store holds afterwards.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::sqlInteger;
using store::sqlText;

class ToolCommands : public ToolTest {};
INSTANTIATE_TEST_SUITE_P(Stores, ToolCommands, storeBackends(), backendName);

// Commands whose behaviour does not depend on the store's backend.
class ToolBasics : public SqliteToolTest {};

// The value after |label| on its line of inspect's output.
std::string field(const std::string& inspectOutput, const std::string& label) {
  const std::regex line("(^|\n)" + label + " +([^\n]*)");
  std::smatch match;
  return std::regex_search(inspectOutput, match, line) ? match[2].str() : "<no " + label + ">";
}

TEST_F(ToolBasics, KeygenWritesAPrivateKeyAndNeverOverwritesOne) {
  struct stat info;
  ASSERT_EQ(stat(keyFile_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string key = readFile(keyFile_);
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{32}\n"))) << key.size();

  expectError(run({"keygen", "--out", keyFile_}), "never overwritten");
  EXPECT_EQ(readFile(keyFile_), key);
  expectError(run({"keygen"}), "--out FILE is required");

  const std::string second = scratch_.file("second.key");
  ASSERT_EQ(run({"keygen", "--out", second}).status, 0);
  EXPECT_NE(readFile(second), key);
}

TEST_P(ToolCommands, IssuedTokenAcceptsEachPasscodeOnce) {
  const ToolRun issued = run({"issue", "alice", "--seed", "-"}, std::string(kSeedHex) + "\n");
  ASSERT_EQ(issued.status, 0) << issued.err;
  // A seed the operator gave is not printed back.
  EXPECT_EQ(issued.out, "issued alice\n");
  // The first command on a new location says that it made a store there (a
  // mistyped --store would otherwise go unnoticed); later ones do not.
  EXPECT_NE(issued.err.find("quorvin issue: created a new store "), std::string::npos) << issued.err;
  const ToolRun second = run({"issue", "bob"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");

  const std::string now = passcodeOf(kSeedHex, kNowStep);
  const ToolRun code = run({"code", "alice"});
  EXPECT_EQ(code.out, now + "\n");

  const ToolRun first = run({"verify", "alice", now});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "accepted\n");
  const ToolRun replay = run({"verify", "alice", now});
  EXPECT_EQ(replay.status, 1) << replay.err;
  EXPECT_EQ(replay.out, "rejected\n");
  // A minute later the next passcode passes; the older one never again.
  const std::string next = passcodeOf(kSeedHex, kNowStep + 1);
  EXPECT_EQ(runAt(kNow + 60, {"verify", "alice", "-"}, next + "\n").status, 0);
  EXPECT_EQ(runAt(kNow + 65, {"verify", "alice", now}).status, 1);

  const ToolRun inspect = run({"inspect", "alice"});
  EXPECT_EQ(field(inspect.out, "accepted"), "2");
  EXPECT_EQ(field(inspect.out, "rejected"), "2");

  const ToolRun log = run({"log", "alice"});
  EXPECT_EQ(log.out,
            "2023-11-14T22:13:20Z  alice  athn  accepted  drift 0 -> 0  via tool\n"
            "2023-11-14T22:13:20Z  alice  athn  rejected  drift 0 -> 0  replay  via tool\n"
            "2023-11-14T22:14:20Z  alice  athn  accepted  drift 0 -> 0  via tool\n"
            "2023-11-14T22:14:25Z  alice  athn  rejected  drift 0 -> 0  replay  via tool\n");
  // The failed ones of the last minute before kNow + 65: --since takes a
  // duration back from the clock or a time.
  for (const char* since : {"1m", "60s", "2023-11-14T22:14:05Z"}) {
    SCOPED_TRACE(since);
    EXPECT_EQ(runAt(kNow + 65, {"log", "--failed", "--since", since}).out,
              "2023-11-14T22:14:25Z  alice  athn  rejected  drift 0 -> 0  replay  via tool\n");
  }
  for (const char* bad : {"h", "-1h", "1w", "1.5h", "99999d", "yesterday", ""}) {
    SCOPED_TRACE(bad);
    expectError(run({"log", "--since", bad}), "--since wants a duration");
  }

  // Nothing secret reaches the store in the clear: not the passcodes, their
  // hashed forms or the seed, in any file the database keeps.
  std::string files = readFile(store_) + readFile(store_ + "-wal") + readFile(store_ + "-journal");
  for (const auto& row :
       sql("SELECT time, token, export, result, drift_before, drift_after FROM events"))
    for (const auto& column : row) files += column.value_or("");
  std::string lowerSeed = kSeedHex;
  for (char& c : lowerSeed) c = static_cast<char>(std::tolower(c));
  for (const std::string& secret :
       {now, next, hashedPasscodeOf(now), std::string(kSeedHex), lowerSeed})
    EXPECT_EQ(files.find(secret), std::string::npos) << secret;
}

TEST_F(ToolBasics, HashedPasscodesAreTheLowercaseMd5OfTheDigits) {
  issue("alice");
  const std::string now = passcodeOf(kSeedHex, kNowStep);
  std::string upper = hashedPasscodeOf(now);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The library's form only: anything else is a malformed passcode.
  EXPECT_EQ(run({"verify", "alice", upper, "--hashed"}).out, "rejected\n");
  EXPECT_EQ(run({"verify", "alice", now, "--hashed"}).out, "rejected\n");
  const ToolRun accepted = run({"verify", "alice", hashedPasscodeOf(now), "--hashed"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(run({"verify", "--hashed", "alice", hashedPasscodeOf(now)}).status, 1);
}

// Rows of the independent passcode vectors (tests/data/passcodes.txt): the
// code command shows each passcode, and verify accepts it, plain or hashed.
TEST_F(ToolBasics, VectorPasscodesAreShownAndAccepted) {
  std::ifstream vectors(std::string(QUORVIN_TEST_DATA_DIR) + "/passcodes.txt");
  ASSERT_TRUE(vectors.good());
  std::map<std::string, std::string> tokenOf;
  std::string line;
  int row = 0;
  while (std::getline(vectors, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string seed, passcode, hashed;
    int64_t step, offset;
    ASSERT_TRUE(fields >> seed >> step >> offset >> passcode >> hashed) << line;
    ASSERT_EQ(seed.size(), 64u) << line;
    ++row;
    if (tokenOf.count(seed) == 0) {
      tokenOf[seed] = "seed" + std::to_string(tokenOf.size());
      issue(tokenOf[seed], seed);
    }
    const int64_t at = step * 60;
    const ToolRun code =
        run({"code", tokenOf[seed], "--at", std::to_string(at), "--offset", std::to_string(offset)});
    EXPECT_EQ(code.out, passcode + "\n") << line << code.err;
    // A fresh record accepts any counter after 0, its last accepted one.
    if (step + offset <= 0 || row % 4 != 0) continue;
    const std::string fresh = "row" + std::to_string(row);
    issue(fresh, seed);
    const ToolRun plain = runAt(at, {"verify", fresh, passcode});
    EXPECT_EQ(plain.status, 0) << line << plain.err;
    const ToolRun replay = runAt(at + 60, {"sync", fresh, hashed, "--hashed"});
    EXPECT_EQ(replay.status, 1) << "replayed in hashed form: " << line;
  }
  EXPECT_EQ(row, 40);
}

TEST_F(ToolBasics, SyncFindsAFarDriftAndVerifyFollowsIt) {
  issue("alice");
  const std::string ahead = passcodeOf(kSeedHex, kNowStep + 600);
  EXPECT_EQ(run({"verify", "alice", ahead}).status, 1);
  const ToolRun sync = run({"sync", "alice", ahead});
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(sync.out, "accepted\n");
  EXPECT_EQ(field(run({"inspect", "alice"}).out, "drift"), "600 time steps");
  // The login window now lies around the new drift.
  EXPECT_EQ(runAt(kNow + 120, {"verify", "alice", passcodeOf(kSeedHex, kNowStep + 2 + 601)}).status,
            0);
  EXPECT_NE(run({"log", "alice"}).out.find("sync  accepted  drift 0 -> 600"), std::string::npos);
}

TEST_F(ToolBasics, WindowOptionReachesTheLibrary) {
  issue("alice");
  const std::string fiveAhead = passcodeOf(kSeedHex, kNowStep + 5);
  EXPECT_EQ(run({"verify", "alice", fiveAhead, "--window", "4"}).status, 1);
  EXPECT_EQ(run({"verify", "alice", fiveAhead, "--window=5"}).status, 0);
  // A negative window tries the current minute only.
  issue("bob");
  EXPECT_EQ(run({"verify", "bob", passcodeOf(kSeedHex, kNowStep + 1), "--window", "-1"}).status, 1);
  EXPECT_EQ(run({"verify", "bob", passcodeOf(kSeedHex, kNowStep), "--window", "-1"}).status, 0);
  expectError(run({"verify", "bob", fiveAhead, "--window", "many"}), "--window");
}

TEST_F(ToolBasics, CodeTakesEpochOrIsoTimesAndOffsets) {
  issue("alice");
  const std::string expected = passcodeOf(kSeedHex, kNowStep + 2) + "\n";
  EXPECT_EQ(run({"code", "alice", "--at", std::to_string(kNow + 120)}).out, expected);
  EXPECT_EQ(run({"code", "alice", "--at", "2023-11-14T22:15:59Z"}).out, expected);
  EXPECT_EQ(run({"code", "alice", "--at", "2023-11-14T22:15Z"}).out, expected);
  EXPECT_EQ(run({"code", "alice", "--offset", "2"}).out, expected);
  EXPECT_EQ(run({"code", "alice", "--at", "2023-11-14T22:17:00Z", "--offset", "-2"}).out, expected);
  for (const char* bad :
       {"2023-11-14T22:15:00", "2023-02-30T00:00:00Z", "2023-11-14 22:15:00Z", "-60", "soon"})
    expectError(run({"code", "alice", "--at", bad}), "--at");
  expectError(run({"code", "alice", "--at", "0", "--offset", "-1"}), "--offset wants a whole number of minutes from 0 to");
}

TEST_P(ToolCommands, InspectShowsUsageStateInUtcAndNeverTheSeed) {
  issue("alice");
  const ToolRun fresh = run({"inspect", "alice"});
  EXPECT_EQ(field(fresh.out, "last accepted"), "never");
  EXPECT_EQ(field(fresh.out, "last token step"), "none");
  ASSERT_EQ(runAt(kNow + 60, {"verify", "alice", passcodeOf(kSeedHex, kNowStep + 3)}).status, 0);
  ASSERT_EQ(runAt(kNow + 65, {"verify", "alice", "00000000"}).status, 1);

  const ToolRun inspect = run({"inspect", "alice"});
  EXPECT_EQ(inspect.status, 0);
  EXPECT_EQ(field(inspect.out, "drift"), "2 time steps");
  EXPECT_EQ(field(inspect.out, "accepted"), "1");
  EXPECT_EQ(field(inspect.out, "last accepted"), "2023-11-14T22:14:20Z");
  EXPECT_EQ(field(inspect.out, "rejected"), "1");
  EXPECT_EQ(field(inspect.out, "last rejected"), "2023-11-14T22:14:25Z");
  EXPECT_EQ(field(inspect.out, "last match"), "2023-11-14T22:14:20Z");
  EXPECT_EQ(field(inspect.out, "last token step"),
            std::to_string(kNowStep + 3) + " (2023-11-14T22:16:00Z)");
  // list, without the key, shows the same moment of the last login, not the
  // drifted token's minute.
  EXPECT_NE(run({"list"}).out.find("last accept 2023-11-14T22:14:20Z"), std::string::npos)
      << run({"list"}).out;
  EXPECT_EQ(nlohmann::json::parse(run({"list", "--json"}).out)[0]["last_accept"], "2023-11-14T22:14:20Z");
  for (const ToolRun& shown : {fresh, inspect, run({"export"}), run({"log"})})
    EXPECT_EQ(shown.out.find(kSeedHex), std::string::npos);
}

TEST_P(ToolCommands, ExportAndImportMoveRecordsUnchanged) {
  issue("alice");
  issue("bob", std::string(64, '7'));
  ASSERT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 0);
  const ToolRun exported = run({"export"});
  ASSERT_EQ(exported.status, 0);
  EXPECT_EQ(countLines(exported.out), 2);
  // Beside each record, the state the store keeps: alice's floor moved with
  // her acceptance.
  // Each token is the store's next generation.
  const std::string clean = " disabled=0 failures=0 last-failure=0 generation=";
  const std::string alice = "alice " + storedRecord("alice") + " format=2 floor=" +
                            std::to_string(kNowStep) + clean + "1\n";
  const std::string bob = "bob " + storedRecord("bob") + " format=2 floor=0" + clean + "2\n";
  EXPECT_EQ(exported.out, alice + bob);
  EXPECT_EQ(run({"export", "bob"}).out, bob);
  // --out: the same lines in a new file that only its owner reads, whatever
  // the umask; never over an existing file.
  const std::string saved = scratch_.file("saved.txt");
  ASSERT_EQ(run({"export", "--out", saved}).status, 0);
  EXPECT_EQ(readFile(saved), exported.out);
  struct stat info {};
  ASSERT_EQ(stat(saved.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  expectError(run({"export", "--out", saved}), "exists");

  const std::string other = scratch_.file("other.db");
  const std::string file = scratch_.file("records.txt");
  writeFile(file, "# moved from the first store\n\n" + exported.out);
  const ToolRun imported = run({"--store", other, "import", file});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported 2 tokens\n");
  EXPECT_EQ(run({"export", "--store", other}).out, exported.out);
  // The usage state moved too: the accepted passcode is a replay there.
  EXPECT_EQ(run({"--store", other, "verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 1);
  EXPECT_EQ(
      run({"--store", other, "verify", "bob", passcodeOf(std::string(64, '7'), kNowStep)}).status,
      0);
  // Standard input works as well.
  EXPECT_EQ(run({"--store", scratch_.file("third.db"), "import"}, exported.out).out,
            "imported 2 tokens\n");
}

TEST_P(ToolCommands, ImportRefusesTheWholeFileAtItsFirstBadLine) {
  issue("alice");
  const std::string good = "alice " + storedRecord("alice") + "\n";
  std::string tampered = storedRecord("alice");
  tampered[100] = tampered[100] == 'A' ? 'B' : 'A';

  // A record sealed under another deployment's key.
  const std::string foreignKey = scratch_.file("foreign.key");
  ASSERT_EQ(run({"keygen", "--out", foreignKey}).status, 0);
  const std::string foreignStore = scratch_.file("foreign.db");
  ASSERT_EQ(run({"--store", foreignStore, "--key-file", foreignKey, "issue", "carol"}).status, 0);
  const std::string foreign = run({"--store", foreignStore, "export"}).out;

  const std::string fresh = scratch_.file("fresh.db");
  const struct {
    std::string lines;
    std::string message;
  } cases[] = {
      {good + "bob " + tampered + "\n", "line 2: the record does not open"},
      {good + foreign, "line 2: the record does not open"},
      {good + "bob " + tampered.substr(1) + "\n", "line 2: the record is not a record text"},
      {"\n" + good + good, "line 3: token alice appears twice"},
      {"alice\n", "line 1: expected TOKEN RECORD"},
      {good + "bob " + storedRecord("alice") + " extra\n", "line 2: unknown field extra"},
      {"bad/id " + storedRecord("alice") + "\n", "line 1: not a valid token id"},
  };
  for (const auto& c : cases) {
    const std::string file = scratch_.file("bad.txt");
    writeFile(file, c.lines);
    SCOPED_TRACE(c.message);
    expectError(run({"--store", fresh, "import", file}), c.message);
    EXPECT_EQ(run({"--store", fresh, "export"}).out, "");
  }
  // A token the store already holds is never replaced.
  writeFile(scratch_.file("again.txt"), "bob " + storedRecord("alice") + "\n" + good);
  expectError(run({"import", scratch_.file("again.txt")}),
              "line 2: token alice is already in the store");
  EXPECT_EQ(run({"export"}).out, "alice " + storedRecord("alice") +
                                     " format=2 floor=0 disabled=0 failures=0 last-failure=0"
                                     " generation=1\n");
  expectError(run({"import", scratch_.file("missing.txt")}), "cannot read");
}

TEST_P(ToolCommands, ErrorsAreOneLineOnStandardErrorWithStatusTwo) {
  issue("alice");
  const std::string record = storedRecord("alice");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"verify", "nobody", "12345678"}, "unknown token nobody"},
      {{"sync", "nobody", "12345678"}, "unknown token nobody"},
      {{"code", "nobody"}, "unknown token nobody"},
      {{"inspect", "nobody"}, "unknown token nobody"},
      {{"export", "alice", "nobody"}, "unknown token nobody"},
      {{"verify", "alice", "-"}, "PASSCODE -: nothing on standard input"},
      {{"issue", "alice"}, "token alice already exists"},
      {{"issue", "bad/id"}, "not a valid token id"},
      {{"issue", "bob", "--seed", kSeedHex}, "a seed on the command line is visible"},
      {{"log", "--limit", "0"}, "--limit"},
      {{"frobnicate"}, "unknown command"},
      {{"verify", "alice", "12345678", "--fast"}, "unknown option --fast"},
      {{"verify", "alice", "12345678", "--hashed=yes"}, "takes no value"},
      {{"code", "alice", "--at"}, "needs a value"},
      {{"verify", "alice"}, "usage: quorvin verify TOKEN PASSCODE"},
      {{"inspect", "alice", "bob"}, "usage: quorvin inspect TOKEN"},
      {{"-x"}, "unknown option -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    expectError(run(c.args), c.message);
  }
  EXPECT_EQ(storedRecord("alice"), record);
  // Only the attempts on an unknown token left events.
  EXPECT_EQ(run({"log"}).out,
            "2023-11-14T22:13:20Z  nobody  athn  unknown   drift - -> -  unknown token  via tool\n"
            "2023-11-14T22:13:20Z  nobody  sync  unknown   drift - -> -  unknown token  via tool\n");

  const ToolRun bare = run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("usage: quorvin"), std::string::npos);
}

TEST_F(ToolBasics, MissingOrUnusableKeyIsAnError) {
  issue("alice");
  const std::string record = storedRecord("alice");
  const std::string open = scratch_.file("open.key");
  writeFile(open, readFile(keyFile_));
  chmod(open.c_str(), 0644);
  const std::string malformed = scratch_.file("malformed.key");
  writeFile(malformed, "not a key\n");
  chmod(malformed.c_str(), 0600);
  const struct {
    std::vector<std::string> env;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"QUORVIN_RECORD_KEY_FILE=" + scratch_.file("none.key")},
       {},
       scratch_.file("none.key") + " does not exist (QUORVIN_RECORD_KEY_FILE)"},
      {{}, {"--key-file", scratch_.file("none.key")}, scratch_.file("none.key") + " does not exist (--key-file)"},
      {{"QUORVIN_RECORD_KEY_FILE=" + open}, {}, open + " is not private"},
      {{"QUORVIN_RECORD_KEY_FILE=" + malformed},
       {},
       malformed + " is not exactly 32 hexadecimal digits (QUORVIN_RECORD_KEY_FILE)"},
      {{"QUORVIN_RECORD_KEY_FILE=" + store_}, {}, store_ + " is too large (over 256 bytes)"},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"verify", "alice", "12345678"},
                                               {"issue", "bob"},
                                               {"code", "alice"},
                                               {"inspect", "alice"},
                                               {"import", "/dev/null"}}) {
      std::vector<std::string> all = c.options;
      all.insert(all.end(), args.begin(), args.end());
      SCOPED_TRACE(args[0] + ": " + c.message);
      expectError(runWith(c.env, all), "record key file " + c.message);
    }
  }
  EXPECT_EQ(storedRecord("alice"), record);
  EXPECT_EQ(run({"export"}).out,
            "alice " + record +
                " format=2 floor=0 disabled=0 failures=0 last-failure=0 generation=1\n");

  // The library's own setting, the key given as text, works the same way.
  const std::string keyText = readFile(keyFile_).substr(0, 32);
  const ToolRun byText =
      runTool(scratch_, {"verify", "alice", passcodeOf(kSeedHex, kNowStep)},
              bareEnvironment({"QUORVIN_STORE=" + store_, "QUORVIN_RECORD_KEY=" + keyText,
                               "QUORVIN_TESTING_CLOCK=" + std::to_string(kNow)}));
  EXPECT_EQ(byText.status, 0) << byText.err;

  // The testing clock's former name still sets it, for one release, and
  // says so.
  const ToolRun oldName = runTool(
      scratch_, {"code", "alice"},
      bareEnvironment({"QUORVIN_STORE=" + store_, "QUORVIN_RECORD_KEY=" + keyText,
                       "QUORVIN_TOOL_CLOCK=" + std::to_string(kNow + 3600)}));
  EXPECT_EQ(oldName.status, 0) << oldName.err;
  EXPECT_EQ(oldName.out, passcodeOf(kSeedHex, kNowStep + 60) + "\n");
  EXPECT_NE(oldName.err.find("QUORVIN_TOOL_CLOCK is now QUORVIN_TESTING_CLOCK"), std::string::npos)
      << oldName.err;
}

TEST_P(ToolCommands, UnusableStoreIsAnError) {
  struct Case {
    std::string store;
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases;
  const std::string garbage = scratch_.file("garbage.db");
  writeFile(garbage, std::string(4096, 'x'));
  if (postgres()) {
    const std::string server = std::getenv(kTestPostgresVariable);
    cases = {
        {"host=" + scratch_.path() + " dbname=quorvin",
         {"issue", "alice"},
         "cannot open the PostgreSQL store"},
        {"postgresql://nobody@localhost:1/quorvin", {"log"}, "cannot open the PostgreSQL store"},
        {server + " dbname=no_such_database", {"verify", "alice", "12345678"}, "no_such_database"},
        // A password in the connection string is never repeated.
        {server + " dbname=no_such_database password=hunter2",
         {"log"},
         "cannot open the PostgreSQL store"},
    };
  } else {
    cases = {
        {scratch_.path(), {"issue", "alice"}, "cannot open the store"},
        {scratch_.path(), {"verify", "alice", "12345678"}, "cannot open the store"},
        {garbage, {"issue", "alice"}, "not a database"},
        {garbage, {"verify", "alice", "12345678"}, "not a database"},
        {garbage, {"log"}, "not a database"},
        {scratch_.file("none.db"), {"verify", "alice", "12345678"}, "does not exist"},
        {scratch_.file("none.db"), {"export"}, "does not exist"},
        {scratch_.file("no/such/dir.db"), {"issue", "alice"}, "cannot open the store"},
    };
  }
  for (const Case& c : cases) {
    std::vector<std::string> args{"--store", c.store};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.store + " " + c.args[0]);
    const ToolRun failed = run(args);
    expectError(failed, c.message);
    EXPECT_EQ(failed.err.find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(readFile(garbage), std::string(4096, 'x'));
}

TEST_P(ToolCommands, DamagedRecordInTheStoreIsLeftAsItWas) {
  issue("alice");
  // Issued first: with every record damaged, the store could be under
  // another key, and issue would refuse.
  issue("bob");
  std::string damaged = storedRecord("alice");
  damaged[10] = damaged[10] == 'Q' ? 'R' : 'Q';
  const struct {
    std::string text;
    const char* why;
  } cases[] = {{damaged, "one character changed"}, {damaged.substr(0, 407), "one character short"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    sql("UPDATE tokens SET record_text = $1 WHERE id = 'alice'", {sqlText(c.text)});
    expectError(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}), "damaged");
    expectError(run({"sync", "alice", passcodeOf(kSeedHex, kNowStep)}), "damaged");
    EXPECT_EQ(storedRecord("alice"), c.text);
    expectError(run({"inspect", "alice"}), "damaged");
    expectError(run({"code", "alice"}), "damaged");
  }
  const ToolRun log = run({"log"});
  EXPECT_EQ(countLines(log.out), 4);
  EXPECT_NE(log.out.find("alice  athn  damaged   drift - -> -"), std::string::npos) << log.out;

  // Under another key the record opens to nonsense, which the tool refuses.
  sql("UPDATE tokens SET record_text = $1 WHERE id = 'alice'", {sqlText(cases[0].text)});
  const std::string bob = storedRecord("bob");
  const std::string otherKey = scratch_.file("other.key");
  ASSERT_EQ(run({"keygen", "--out", otherKey}).status, 0);
  expectError(run({"--key-file", otherKey, "verify", "bob", passcodeOf(kSeedHex, kNowStep)}),
              "damaged");
  EXPECT_EQ(storedRecord("bob"), bob);
}

TEST_F(ToolBasics, EveryCommandHasHelp) {
  const ToolRun general = run({"--help"});
  EXPECT_EQ(general.status, 0);
  for (const char* name : {"keygen", "issue", "import", "export", "verify", "sync", "code",
                           "inspect", "log", "unlock", "rekey", "key", "demo"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(general.out.find(std::string("  ") + name + " "), std::string::npos);
    const ToolRun help = run({name, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: quorvin ") + name, 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
  }
  EXPECT_NE(run({"verify", "--help"}).out.find("0 accepted, 1 rejected, 2 error, 3 refused"),
            std::string::npos);
}

TEST_P(ToolCommands, SchemaCarriesItsVersion) {
  issue("alice");
  const auto version = sql("SELECT version FROM schema_version");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0][0].value_or(""), std::to_string(store::kSchemaVersion));
  sql("UPDATE schema_version SET version = $1", {sqlInteger(store::kSchemaVersion + 1)});
  expectError(run({"inspect", "alice"}),
              "schema version " + std::to_string(store::kSchemaVersion + 1));
}

// A store of the first released schema (tokens and events, no failure count)
// is brought up to date by the first command that opens it, records intact.
TEST_P(ToolCommands, FirstSchemaIsMigrated) {
  issue("alice");
  const std::string record = storedRecord("alice");
  sql("DROP TABLE tokens");
  sql("DROP TABLE events");
  sql("DROP TABLE schema_version");
  sql("DROP TABLE generations");
  sql("DROP TABLE console_accounts");
  sql("DROP TABLE users");
  store::Connection raw{};
  std::string error;
  ASSERT_TRUE(store::openConnection(store_, store::StoreAccess::kChange, raw, error)) << error;
  for (const std::string& statement :
       {std::string("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
        std::string("INSERT INTO schema_version VALUES (1)"),
        std::string("CREATE TABLE tokens (id TEXT PRIMARY KEY, record_text TEXT NOT NULL)"),
        std::string("CREATE TABLE events (id ") + raw.backend->serialKey +
            ", time BIGINT NOT NULL, token TEXT NOT NULL, export TEXT NOT NULL, result TEXT NOT "
            "NULL,"
            " drift_before INTEGER, drift_after INTEGER)",
        std::string("CREATE INDEX events_by_token ON events (token, id)"),
        "INSERT INTO tokens VALUES ('alice', '" + record + "')"})
    EXPECT_TRUE(raw.backend->exec(raw, statement, {}, nullptr, error))
        << statement << ": " << error;
  raw.backend->close(&raw);

  EXPECT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 0);
  EXPECT_EQ(sql("SELECT version FROM schema_version")[0][0].value_or(""),
            std::to_string(store::kSchemaVersion));
  EXPECT_EQ(sql("SELECT failures FROM tokens")[0][0].value_or(""), "0");
}

TEST_F(ToolBasics, DemoTellsTheWholeStory) {
  const ToolRun demo = run({"demo"});
  EXPECT_EQ(demo.status, 0) << demo.err;
  EXPECT_EQ(demo.err, "");
  for (const char* step : {"$ quorvin issue demo-token", "created a new store at", "accepted\n",
                           "the replay rule rejects it",
                           "rejected\n", "$ quorvin inspect demo-token", "The demo passed"})
    EXPECT_NE(demo.out.find(step), std::string::npos) << step;
}

}  // namespace
}  // namespace quorvin::test
