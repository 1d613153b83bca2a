// The record key setting and what the exports do with it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "src/api/record_key.h"
#include "quorvin.h"
#include "src/record/record_envelope.h"
#include "test_support.h"

namespace quorvin {
namespace {

constexpr char kKeyHex[] = "101BF85BEB36A622B55654C05667A8FE";

TEST(RecordKey, ParsesExactly32HexDigits) {
  struct Row {
    std::string text;
    KeyStatus status;
  };
  const Row rows[] = {
      {kKeyHex, KeyStatus::kLoaded},
      {"101bf85beb36a622b55654c05667a8fe", KeyStatus::kLoaded},
      {std::string("  ") + kKeyHex + "\n", KeyStatus::kLoaded},
      {std::string(kKeyHex).substr(0, 31), KeyStatus::kMalformed},
      {std::string(kKeyHex) + "0", KeyStatus::kMalformed},
      {"101BF85BEB36A622 B55654C05667A8FE", KeyStatus::kMalformed},
      {"101BF85BEB36A622B55654C05667A8FG", KeyStatus::kMalformed},
      {"", KeyStatus::kMalformed},
  };
  for (const Row& row : rows) {
    RecordKey key{{1, 2, 3, 4}};
    EXPECT_EQ(parseRecordKey(row.text.data(), row.text.size(), key), row.status) << row.text;
    if (row.status == KeyStatus::kLoaded) {
      EXPECT_EQ(key.words[0], 0x101BF85Bu);
      EXPECT_EQ(key.words[3], 0x5667A8FEu);
    } else {
      for (uint32_t w : key.words) EXPECT_EQ(w, 0u);
    }
  }
}

class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvin-key-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    unsetenv(kRecordKeyFileVariable);
    unsetenv(kRecordKeyVariable);
  }
  void TearDown() override {
    std::system(("rm -rf " + dir_).c_str());
    unsetenv(kRecordKeyFileVariable);
    unsetenv(kRecordKeyVariable);
  }
  std::string write(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  std::string dir_;
};

// The private-file rules, one row each: the group may read a key file but
// not write it, others may do nothing; no symbolic link is followed; the
// owner is the reader or root; the folder is closed to others.
TEST_F(KeyFiles, FileMustBeRegularAndPrivate) {
  const std::string text = std::string(kKeyHex) + "\n";
  const std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string sticky = dir_ + "/sticky";
  ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(symlink((dir_ + "/good").c_str(), (dir_ + "/link").c_str()), 0);
  struct Row {
    const char* name;
    std::string content;
    mode_t mode;
    KeyStatus status;
    PrivateFileStatus file;
  };
  const Row rows[] = {
      {"good", text, 0600, KeyStatus::kLoaded, PrivateFileStatus::kRead},
      {"owner-read-only", text, 0400, KeyStatus::kLoaded, PrivateFileStatus::kRead},
      {"group-readable", text, 0640, KeyStatus::kLoaded, PrivateFileStatus::kRead},
      {"group-writable", text, 0660, KeyStatus::kUnsafe, PrivateFileStatus::kNotPrivate},
      {"group-write-only", text, 0620, KeyStatus::kUnsafe, PrivateFileStatus::kNotPrivate},
      {"world-readable", text, 0644, KeyStatus::kUnsafe, PrivateFileStatus::kNotPrivate},
      {"world-writable", text, 0602, KeyStatus::kUnsafe, PrivateFileStatus::kNotPrivate},
      {"world-executable", text, 0601, KeyStatus::kUnsafe, PrivateFileStatus::kNotPrivate},
      {"open/key", text, 0600, KeyStatus::kUnsafe, PrivateFileStatus::kFolderOpen},
      {"sticky/key", text, 0600, KeyStatus::kUnsafe, PrivateFileStatus::kFolderOpen},
      {"short", "abcd", 0600, KeyStatus::kMalformed, PrivateFileStatus::kRead},
      {"huge", std::string(4096, ' ') + kKeyHex, 0600, KeyStatus::kMalformed, PrivateFileStatus::kTooLarge},
      {"just-fits", std::string(kRecordKeyFileLimit - 32, ' ') + kKeyHex, 0600, KeyStatus::kLoaded, PrivateFileStatus::kRead},
      {"one-over", std::string(kRecordKeyFileLimit + 1 - 32, ' ') + kKeyHex, 0600, KeyStatus::kMalformed, PrivateFileStatus::kTooLarge},
  };
  for (const Row& row : rows) {
    RecordKey key{};
    PrivateFileStatus file = PrivateFileStatus::kUnreadable;
    EXPECT_EQ(readRecordKeyFile(write(row.name, row.content, row.mode).c_str(), key, &file), row.status)
        << row.name;
    EXPECT_EQ(file, row.file) << row.name;
  }
  const struct {
    std::string path;
    KeyStatus status;
    PrivateFileStatus file;
  } paths[] = {
      {dir_ + "/absent", KeyStatus::kMissing, PrivateFileStatus::kMissing},
      {dir_ + "/absent/key", KeyStatus::kMissing, PrivateFileStatus::kMissing},
      {dir_ + "/good/key", KeyStatus::kMissing, PrivateFileStatus::kMissing},
      {"", KeyStatus::kMissing, PrivateFileStatus::kMissing},
      {dir_ + "/link", KeyStatus::kUnsafe, PrivateFileStatus::kSymlink},
      {dir_ + "/open", KeyStatus::kUnsafe, PrivateFileStatus::kNotRegular},
      {dir_ + "/open/", KeyStatus::kUnsafe, PrivateFileStatus::kFolderOpen},
      {dir_ + "/", KeyStatus::kUnsafe, PrivateFileStatus::kNotRegular},
      {"/dev/null", KeyStatus::kUnsafe, PrivateFileStatus::kNotRegular},
  };
  for (const auto& row : paths) {
    RecordKey key{};
    PrivateFileStatus file = PrivateFileStatus::kRead;
    EXPECT_EQ(readRecordKeyFile(row.path.c_str(), key, &file), row.status) << row.path;
    EXPECT_EQ(file, row.file) << row.path;
  }
  for (KeyStatus s : {KeyStatus::kLoaded, KeyStatus::kMissing, KeyStatus::kMalformed, KeyStatus::kUnsafe,
                      KeyStatus::kUnreadable})
    EXPECT_EQ(std::strstr(keyStatusText(s), kKeyHex), nullptr);
}

// Running as root, a key that belongs to another user is refused; one that
// belongs to root is not (a service may read root's key).
TEST_F(KeyFiles, FileMustBelongToTheReaderOrRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string path = write("key", kKeyHex, 0600);
  RecordKey key{};
  PrivateFileStatus file = PrivateFileStatus::kRead;
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(readRecordKeyFile(path.c_str(), key, &file), KeyStatus::kUnsafe);
  EXPECT_EQ(file, PrivateFileStatus::kWrongOwner);
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  EXPECT_EQ(readRecordKeyFile(path.c_str(), key, &file), KeyStatus::kLoaded);
}

TEST_F(KeyFiles, FileVariableComesBeforeTheKeyVariable) {
  const std::string file = write("key", "E9AFE54E0DCB07034B28B41CA5C391AC", 0600);
  setenv(kRecordKeyVariable, kKeyHex, 1);
  RecordKey key{};
  ASSERT_EQ(loadRecordKeySetting(key), KeyStatus::kLoaded);
  EXPECT_EQ(key.words[0], 0x101BF85Bu);
  setenv(kRecordKeyFileVariable, file.c_str(), 1);
  ASSERT_EQ(loadRecordKeySetting(key), KeyStatus::kLoaded);
  EXPECT_EQ(key.words[0], 0xE9AFE54Eu);
  // A named file that fails does not fall back to the variable.
  chmod(file.c_str(), 0644);
  EXPECT_EQ(loadRecordKeySetting(key), KeyStatus::kUnsafe);
  // Nor does an empty file setting: it names no file, so there is no key.
  setenv(kRecordKeyFileVariable, "", 1);
  EXPECT_EQ(loadRecordKeySetting(key), KeyStatus::kMissing);
}

// Through the real exports and the real clock.
TEST_F(KeyFiles, ExportsVerifyOnlyUnderAValidKey) {
  test::Plaintext plaintext = test::patternedPlaintext(4);
  const RecordKey key = test::keyFromHex(kKeyHex);
  const std::string record = test::freshRecord(key, plaintext);
  const auto passcode = [&] { return test::passcodeAt(plaintext, static_cast<int32_t>(std::time(nullptr) / 60)); };
  char out[kRecordTextSize];

  const auto expectRefused = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Quorvin_SysInit(), 1);
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(Quorvin_athn(record.c_str(), passcode().c_str(), out, sizeof out, 0, 0), QUORVIN_ERR_RECORD_DAMAGED);
    for (char c : out) ASSERT_EQ(c, 0);
  };
  setenv(kRecordKeyFileVariable, (dir_ + "/absent").c_str(), 1);
  expectRefused("missing key file");
  setenv(kRecordKeyFileVariable, write("loose", kKeyHex, 0644).c_str(), 1);
  expectRefused("key file open to others");
  unsetenv(kRecordKeyFileVariable);
  setenv(kRecordKeyVariable, "101BF85BEB36A622B55654C05667A8F", 1);
  expectRefused("31 digits");
  setenv(kRecordKeyVariable, "E9AFE54E0DCB07034B28B41CA5C391AC", 1);
  expectRefused("another key");

  setenv(kRecordKeyVariable, kKeyHex, 1);
  EXPECT_EQ(Quorvin_SysInit(), 1);
  Quorvin_SysClose();  // changes nothing
  EXPECT_EQ(Quorvin_athn(record.c_str(), passcode().c_str(), out, sizeof out, 0, 0), QUORVIN_ATHN_ACCEPTED);
  const std::string next(out);
  EXPECT_EQ(Quorvin_sync(next.c_str(), "00000000x", out, sizeof out, 0, -1), QUORVIN_SYNC_REJECTED);
}

}  // namespace
}  // namespace quorvin
