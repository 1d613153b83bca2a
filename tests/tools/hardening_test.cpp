// What the tool refuses for the operator's safety, and how it says so: key
// files that are not private, key settings that are wrong, and each message
// naming the setting, the file and the reason.
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quorvin::test
