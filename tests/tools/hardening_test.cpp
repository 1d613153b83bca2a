// What the tool refuses for the operator's safety, and how it says so: key
// files that are not private, key settings that are wrong, secrets on the
// command line, input it would have to guess about; each message names the
// command, and the setting, the file and the reason where there is one.
#include <sqlite3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "tool_fixture.h"

namespace quorvin::test {
namespace {

class ToolHardening : public SqliteToolTest {};

// Every row is the same command under a different key setting; each must fail
// with one line naming where the key came from and why it was refused.
TEST_F(ToolHardening, KeyErrorsNameTheSettingTheFileAndWhy) {
  const std::string key = readFile(keyFile_);
  const auto keyFile = [&](const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = scratch_.file(name);
    writeFile(path, text);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string open = keyFile("open.key", key, 0644);
  const std::string groupWritable = keyFile("group-writable.key", key, 0660);
  const std::string malformed = keyFile("malformed.key", "not a key\n", 0600);
  const std::string link = scratch_.file("link.key");
  ASSERT_EQ(symlink(keyFile_.c_str(), link.c_str()), 0);
  const std::string folder = scratch_.file("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string store = "QUORVIN_STORE=" + store_;
  const std::string good = "QUORVIN_RECORD_KEY=" + key.substr(0, 32);
  struct Row {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string message;
  };
  const Row rows[] = {
      {{store}, {"--key-file", "/nope", "code", "tok"},
       "record key file /nope does not exist (--key-file)"},
      {{store}, {"--key-file", open, "code", "tok"}, open + " is not private"},
      {{store}, {"--key-file", folder, "code", "tok"}, folder + " is not a regular file (--key-file)"},
      {{store, "QUORVIN_RECORD_KEY_FILE=" + groupWritable}, {"code", "tok"},
       groupWritable + " is not private: its group may write it"},
      {{store, "QUORVIN_RECORD_KEY_FILE=" + link}, {"code", "tok"},
       link + " is a symbolic link (name the file itself) (QUORVIN_RECORD_KEY_FILE)"},
      {{store, "QUORVIN_RECORD_KEY_FILE=" + malformed}, {"code", "tok"},
       "record key file " + malformed + " is not exactly 32 hexadecimal digits (QUORVIN_RECORD_KEY_FILE)"},
      {{store, "QUORVIN_RECORD_KEY=12345"}, {"code", "tok"},
       "QUORVIN_RECORD_KEY is not exactly 32 hexadecimal digits"},
      // Empty, the file setting would hide the key setting: an error, as the
      // library, which never falls back, would find no key either.
      {{store, "QUORVIN_RECORD_KEY_FILE=", good}, {"code", "tok"},
       "QUORVIN_RECORD_KEY_FILE is set but empty"},
      {{store, "QUORVIN_RECORD_KEY_FILE=" + keyFile_}, {"rekey", "--new-key-file", "/nope"},
       "new record key file /nope does not exist (--new-key-file)"},
      {{store, "QUORVIN_RECORD_KEY_FILE=" + keyFile_}, {"rekey", "--new-key-file", open},
       "new record key file " + open + " is not private"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const ToolRun result = runTool(scratch_, row.args, toolEnvironment(row.env));
    expectError(result, row.message);
    EXPECT_EQ(result.err.find(key.substr(0, 32)), std::string::npos);
  }
  // The same key through the key setting works, so the rows fail for their
  // own reason alone.
  issue("tok");
  EXPECT_EQ(runTool(scratch_, {"code", "tok"}, toolEnvironment({store, good})).status, 0);
}

// Secrets reach the tool on standard input or in a private file, never in
// argv; what it reads there is exactly one line. Each row fails with one
// line naming the command, and leaves the store as it was.
TEST_F(ToolHardening, SecretInputAndCommandLineErrors) {
  issue("alice");
  const std::string record = storedRecord("alice");
  const std::string seed = std::string(kSeedHex) + "\n";
  const std::string openSeed = scratch_.file("open.seed");
  writeFile(openSeed, seed);
  ASSERT_EQ(chmod(openSeed.c_str(), 0644), 0);
  const std::string shortSeed = scratch_.file("short.seed");
  writeFile(shortSeed, std::string(63, 'A'));
  ASSERT_EQ(chmod(shortSeed.c_str(), 0600), 0);
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string message;  // the whole start of the line, command included
  } rows[] = {
      {{"issue", "bob", "--seed", kSeedHex}, "",
       "quorvin issue: a seed on the command line is visible to every local user; pass it with "
       "--seed - (64 hexadecimal digits on standard input) or --seed-file FILE"},
      {{"issue", "bob", "--seed", std::string(63, 'A')}, "", "quorvin issue: a seed on the command line"},
      {{"issue", "bob", "--seed", "-"}, "", "quorvin issue: --seed -: nothing on standard input"},
      {{"issue", "bob", "--seed", "-"}, std::string(63, 'A') + "\n",
       "quorvin issue: a seed must be exactly 64 hexadecimal digits"},
      {{"issue", "bob", "--seed", "-"}, std::string(63, 'A') + "G\n",
       "quorvin issue: a seed must be exactly 64 hexadecimal digits"},
      {{"issue", "bob", "--seed", "-"}, seed + seed,
       "quorvin issue: --seed -: more than one line on standard input"},
      {{"issue", "bob", "--seed-file", scratch_.file("none.seed")}, "",
       "quorvin issue: seed file " + scratch_.file("none.seed") + " does not exist"},
      {{"issue", "bob", "--seed-file", openSeed}, "", "quorvin issue: seed file " + openSeed + " is not private"},
      {{"issue", "bob", "--seed-file", shortSeed}, "", "quorvin issue: a seed must be exactly 64"},
      {{"issue", "bob", "--seed", "-", "--seed-file", openSeed}, seed,
       "quorvin issue: give --seed - or --seed-file FILE, not both"},
      {{"verify", "alice", "-"}, "11111111\n22222222\n",
       "quorvin verify: PASSCODE -: more than one line on standard input"},
      {{"sync", "alice", "-"}, "11111111\n\n", "quorvin sync: PASSCODE -: more than one line"},
      {{"verify", "alice", "-"}, "\n", "quorvin verify: PASSCODE -: nothing on standard input"},
      {{"verify", "alice", "-"}, std::string(300, '1'), "quorvin verify: PASSCODE -: the line on standard input is too long"},
      {{"--bogus"}, "", "quorvin: unknown option --bogus (quorvin help lists the options)"},
      {{"--bogus", "verify", "alice", "12345678"}, "",
       "quorvin verify: unknown option --bogus (quorvin help verify lists its options)"},
      {{"verify", "alice", "12345678", "--window"}, "", "quorvin verify: option --window needs a value"},
      {{"verify", "alice", "12345678", "--window", "wide"}, "",
       "quorvin verify: --window wants a whole number of time steps"},
      {{"frob"}, "", "quorvin frob: unknown command (quorvin help lists them)"},
      {{"help", "frob"}, "", "quorvin help: unknown command frob"},
      {{"help", "verify", "sync"}, "", "quorvin help: usage: quorvin help [COMMAND]"},
      // Time steps run from 0 to 2^31 - 1 minutes: at the fixed clock, step
      // 28333333, the offset has this range.
      {{"code", "alice", "--offset", "99999999999"}, "",
       "quorvin code: --offset wants a whole number of minutes from -28333333 to 2119150314"},
      {{"code", "alice", "--offset", "-28333334"}, "", "quorvin code: --offset wants a whole number"},
      {{"issue", "a/b"}, "",
       "quorvin issue: not a valid token id: a/b (1 to 128 ASCII letters and digits, and . _ @ + : - "
       "after the first)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const ToolRun result = run(row.args, row.input);
    expectError(result, row.message);
    EXPECT_EQ(result.err.rfind(row.message, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find(kSeedHex), std::string::npos);
  }
  EXPECT_EQ(storedRecord("alice"), record);
  EXPECT_EQ(run({"export"}).out,
            "alice " + record +
                " format=2 floor=0 disabled=0 failures=0 last-failure=0 generation=1\n");
  // The edges of the offset's range have passcodes.
  EXPECT_EQ(run({"code", "alice", "--offset", "2119150314"}).status, 0);
  EXPECT_EQ(run({"code", "alice", "--offset", "-28333333"}).status, 0);
}

// The seed given through a file or standard input is the token's seed: the
// passcodes follow from it.
TEST_F(ToolHardening, SeedFromAFileOrStandardInput) {
  const std::string seedFile = scratch_.file("token.seed");
  writeFile(seedFile, std::string("  ") + kSeedHex + "\n");
  ASSERT_EQ(chmod(seedFile.c_str(), 0600), 0);
  const ToolRun fromFile = run({"issue", "alice", "--seed-file", seedFile});
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromFile.out, "issued alice\n");
  const ToolRun fromInput = run({"issue", "bob", "--seed", "-"}, std::string(kSeedHex) + "\r\n");
  ASSERT_EQ(fromInput.status, 0) << fromInput.err;
  for (const char* token : {"alice", "bob"})
    EXPECT_EQ(run({"code", token}).out, passcodeOf(kSeedHex, kNowStep) + "\n") << token;
  // A passcode on standard input, the form for scripts, with or without its
  // newline.
  EXPECT_EQ(run({"verify", "alice", "-"}, passcodeOf(kSeedHex, kNowStep) + "\n").out, "accepted\n");
  EXPECT_EQ(run({"verify", "bob", "-"}, passcodeOf(kSeedHex, kNowStep)).out, "accepted\n");
}

// The documented clamp: windows over the largest mean the largest (60 for a
// login, 1440 for a resynchronisation), negative ones the current minute
// only, whatever their size. A token of its own for each row: an acceptance
// moves the drift.
// A passcode read from standard input is all of its line: a NUL inside would
// cut it to a valid prefix, so such a line is a malformed passcode.
TEST_F(ToolHardening, APasscodeLineWithANulIsMalformed) {
  issue("alice");
  const std::string valid = passcodeOf(kSeedHex, kNowStep);
  const ToolRun cut = run({"verify", "alice", "-"}, valid + std::string(1, '\0') + "junk\n");
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_EQ(cut.out, "rejected\n");
  EXPECT_EQ(run({"verify", "alice", valid}).status, 0);
}

TEST_F(ToolHardening, WindowsOfAnySizeFollowTheClamp) {
  const struct {
    const char* command;
    int offset;  // minutes from now of the passcode tried
    std::string window;
    int status;
  } rows[] = {
      {"verify", 30, "2147483648", 0},
      {"verify", 31, "99999999999999999999999", 0},
      {"verify", 90, "2147483648", 1},
      {"verify", 92, "+2147483647", 1},
      {"verify", 0, "-99999999999999999999999", 0},
      {"verify", 1, "-2147483649", 1},
      {"sync", 1000, "4294967296", 0},
  };
  int serial = 0;
  for (const auto& row : rows) {
    const std::string token = "t" + std::to_string(++serial);
    issue(token);
    const std::string passcode = passcodeOf(kSeedHex, kNowStep + row.offset);
    const ToolRun result = run({row.command, token, passcode, "--window", row.window});
    EXPECT_EQ(result.status, row.status) << row.command << " " << row.offset << " " << row.window
                                         << ": " << result.err;
  }
}

// Throttling switched off is said on standard error every time it is in
// force; the attempt itself goes on.
TEST_F(ToolHardening, ThrottlingSwitchedOffIsSaidEachTime) {
  issue("alice");
  for (int i = 0; i < 2; ++i) {
    const ToolRun result = runWith({"QUORVIN_THROTTLE_FAILURES=0"}, {"verify", "alice", "00000000"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "rejected\n");
    EXPECT_EQ(result.err,
              "quorvin verify: warning: QUORVIN_THROTTLE_FAILURES=0 switches throttling off: failed "
              "attempts are never refused\n");
  }
  EXPECT_EQ(run({"verify", "alice", "00000000"}).err, "");
}

// --version says whether the build has the testing clock (this one, built
// for tests, has); help COMMAND is COMMAND --help.
TEST_F(ToolHardening, VersionAndHelp) {
  const ToolRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out,
                               std::regex("quorvin [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                          "testing clock: built in \\(QUORVIN_TESTING_CLOCK .*\\)\n")))
      << version.out;
  EXPECT_EQ(run({"help"}).out, run({"--help"}).out);
  EXPECT_EQ(run({"help", "help"}).out.rfind("usage: quorvin help [COMMAND]", 0), 0u);
  for (const char* command : {"verify", "issue"}) {
    const ToolRun help = run({"help", command});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, run({command, "--help"}).out);
    EXPECT_EQ(help.out.rfind(std::string("usage: quorvin ") + command, 0), 0u) << help.out;
  }
  EXPECT_NE(run({"help", "issue"}).out.find("1 to 128 ASCII letters"), std::string::npos);
}

// One of a thing is singular.
TEST_F(ToolHardening, CountsAgreeWithTheirNouns) {
  issue("alice");
  const std::string lines = scratch_.file("lines.txt");
  writeFile(lines, run({"export"}).out);
  EXPECT_EQ(run({"--store", scratch_.file("other.db"), "import", lines}).out, "imported 1 token\n");
  EXPECT_EQ(run({"verify", "alice", "00000000"}).status, 1);
  EXPECT_EQ(run({"unlock", "alice"}).out, "unlocked alice: 1 failure cleared\n");
  const std::string next = scratch_.file("next.key");
  ASSERT_EQ(run({"keygen", "--out", next}).status, 0);
  EXPECT_EQ(run({"rekey", "--new-key-file", next}).out.rfind("resealed 1 record, left 0 as", 0), 0u);
}

// libpq quotes a connection string in its parse errors; the tool never
// repeats a password, whatever is wrong with the string. No server needed.
TEST_F(ToolHardening, PostgresErrorsNeverRepeatThePassword) {
  const struct {
    std::string store;
    std::string expected;  // part of the message
  } rows[] = {
      {"postgresql://alice:S3cret%zzPW@localhost/db", "connection string is malformed"},
      {"postgresql://alice:S3cretPW@[::1/db", "connection string is malformed"},
      {"host=localhost password=S3cret PW dbname=db", "connection string is malformed"},
      {"host=/nonexistent password=S3cretPW dbname=db", "cannot open the PostgreSQL store"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.store);
    const ToolRun result = run({"--store", row.store, "log"});
    expectError(result, row.expected);
    EXPECT_EQ(result.err.find("S3cret"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("\"PW\""), std::string::npos) << result.err;
  }
}

// The store's files: the effective user's own, not writable by anyone else,
// never reached through a symbolic link. Each row changes one thing about a
// working store and expects every command to refuse it with a way to fix it.
TEST_F(ToolHardening, StoreFilesMustBePrivateToTheirOwner) {
  issue("alice");
  struct stat info;
  ASSERT_EQ(stat(store_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const char* suffix : {"-wal", "-shm"}) {
    if (stat((store_ + suffix).c_str(), &info) == 0) {
      EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
    }
  }

  const std::string link = scratch_.file("link.db");
  ASSERT_EQ(symlink(store_.c_str(), link.c_str()), 0);
  const std::string wal = store_ + "-wal";
  // The advice for another owner's store is to run as that user, by name
  // when it has one; changing the owner would lock out the service whose
  // store it is.
  const struct passwd* nobody = getpwuid(65534);
  const std::string nobodyText = nobody != nullptr ? std::string(nobody->pw_name) + ", uid 65534" : "uid 65534";
  const std::string runAsNobody =
      nobody != nullptr ? std::string(", e.g. runuser -u ") + nobody->pw_name + " -- quorvin ..." : "";
  const struct {
    std::string name;
    std::function<void()> change, undo;
    std::string store;
    std::string message;
  } rows[] = {
      {"world-writable", [&] { chmod(store_.c_str(), 0666); }, [&] { chmod(store_.c_str(), 0600); },
       store_, store_ + " can be written by its group or others; chmod go-w it"},
      {"group-writable", [&] { chmod(store_.c_str(), 0620); }, [&] { chmod(store_.c_str(), 0600); },
       store_, "can be written by its group or others"},
      {"writable journal", [&] { writeFile(wal, ""), chmod(wal.c_str(), 0666); },
       [&] { unlink(wal.c_str()); }, store_, wal + " can be written by its group or others"},
      {"symbolic link", [] {}, [] {}, link, link + " is a symbolic link; name the store file itself"},
      {"another owner", [&] { (void)!chown(store_.c_str(), 65534, 65534); },
       [&] { (void)!chown(store_.c_str(), geteuid(), getegid()); }, store_,
       store_ + " belongs to another user (" + nobodyText +
           "); run the command as that user" + runAsNobody + ", rather than changing the files' owner"},
  };
  for (const auto& row : rows) {
    if (row.name == "another owner" && geteuid() != 0) continue;  // needs root to give it away
    SCOPED_TRACE(row.name);
    row.change();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"inspect", "alice"}, {"issue", "bob"},
                                               {"verify", "alice", "12345678"}})
      expectError(runWith({"QUORVIN_STORE=" + row.store}, args), row.message);
    row.undo();
  }
  // Group-readable is fine (a backup job may read it).
  chmod(store_.c_str(), 0640);
  EXPECT_EQ(run({"inspect", "alice"}).status, 0);

  // A link to where a store would be is not followed, and nothing is created.
  const std::string dangling = scratch_.file("dangling.db");
  ASSERT_EQ(symlink(scratch_.file("target.db").c_str(), dangling.c_str()), 0);
  expectError(runWith({"QUORVIN_STORE=" + dangling}, {"issue", "bob"}), "is a symbolic link");
  EXPECT_NE(access(scratch_.file("target.db").c_str(), F_OK), 0);
}

// Runs |statements| on the SQLite file at |path| in this process.
void sqliteRun(const std::string& path, const std::string& statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message != nullptr ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// A single integer that a statement returns, from the SQLite file at |path|.
int64_t sqliteInteger(const std::string& path, const std::string& statement) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, statement.c_str(), -1, &query, nullptr) == SQLITE_OK &&
      sqlite3_step(query) == SQLITE_ROW)
    value = sqlite3_column_int64(query, 0);
  sqlite3_finalize(query);
  sqlite3_close(db);
  return value;
}

// Another application's SQLite database is never taken for a store, nor
// changed; a store is marked as such in its header.
TEST_F(ToolHardening, ForeignSqliteDatabasesAreRefused) {
  issue("alice");
  EXPECT_EQ(sqliteInteger(store_, "PRAGMA application_id"), 0x5176726E);

  const std::string other = scratch_.file("other.db");
  sqliteRun(other, "CREATE TABLE foo (a)");
  const std::string marked = scratch_.file("marked.db");
  sqliteRun(marked, "PRAGMA application_id = 42");
  const struct {
    std::string store;
    std::string message;
  } rows[] = {
      {other, "an SQLite database of another application (tables: foo), not a Quorvin store"},
      {marked, "another application's SQLite database (application id 42)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.store);
    const std::string before = readFile(row.store);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"issue", "x"}, {"export"}, {"verify", "x", "12345678"}, {"inspect", "x"}})
      expectError(runWith({"QUORVIN_STORE=" + row.store}, args), row.message);
    EXPECT_EQ(readFile(row.store), before);
  }
  EXPECT_EQ(sqliteInteger(other, "SELECT count(*) FROM sqlite_master"), 1);

  // An empty file is no store, and a command that only reads leaves it empty.
  const std::string empty = scratch_.file("empty.db");
  writeFile(empty, "");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"export"}, {"inspect", "x"}, {"log"}})
    EXPECT_EQ(runWith({"QUORVIN_STORE=" + empty}, args).status, 2) << args[0];
  EXPECT_EQ(readFile(empty), "");

  // A store made before the mark still works, and a change marks it.
  sqliteRun(store_, "PRAGMA application_id = 0");
  EXPECT_EQ(run({"inspect", "alice"}).status, 0);
  EXPECT_EQ(sqliteInteger(store_, "PRAGMA application_id"), 0);
  EXPECT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 0);
  EXPECT_EQ(sqliteInteger(store_, "PRAGMA application_id"), 0x5176726E);
}

}  // namespace
}  // namespace quorvin::test
