// What every command of the tool shares: where its output goes, the store and
// key it was pointed at, its clock, and the helpers that turn text from the
// command line into values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/api/clock.h"
#include "src/record/record_cipher.h"
#include "settings/key_source.h"
#include "settings/number_text.h"
#include "settings/process_guard.h"
#include "settings/throttle_settings.h"
#include "settings/program_clock.h"
#include "store/store.h"
#include "store/verification.h"

namespace quorvin::tool {

// The tool is the token store's first user; its commands name the store's
// types and functions unqualified.
using namespace quorvin::store;
using namespace quorvin::settings;

// Exit statuses. verify and sync use all of them; rekey and upgrade 0, 1
// (some records left as they were, or unbound) and 2; key status 0, 1 (some
// records open under no key of the ring) and 2; other commands 0 and 2.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRejected = 1;
inline constexpr int kExitError = 2;
inline constexpr int kExitRefused = 3;

inline constexpr char kDefaultStore[] = "quorvin.db";

struct ToolContext;
struct Arguments;
using CommandRunner = int (*)(ToolContext& context, const Arguments& args);

struct ToolContext {
  FILE* out;
  FILE* err;
  std::string command;        // names the command in error messages
  std::string storeLocation;  // --store, QUORVIN_STORE or quorvin.db
  std::string keyFile;        // --key-file; empty for the record key setting
  std::string previousKeyFile;  // --previous-key-file; empty for its setting
  settings::ProgramClock programClock;
  // How this program runs serve: quorvin hands the whole command line over to
  // the service program, which runs it itself. Null: this program has none.
  CommandRunner serve = nullptr;
  std::vector<std::string> commandLine;  // the words after the program name
  // How this program runs enrol: quorvin hands the command line over to the
  // enrolment program, which links the cryptography and the QR code writer.
  CommandRunner enrol = nullptr;
  // How this program runs the commands on standard OATH tokens: quorvin
  // hands them over to quorvin-oath, which links their codes' libcrypto and
  // the importers' parsers.
  CommandRunner oath = nullptr;

  Clock clock() const { return programClock.clock(); }
  int64_t now() const { return programClock.now(); }
};

// fail prints one line, "quorvin COMMAND: message", on the error stream and
// returns kExitError.
int fail(ToolContext& context, const std::string& message);

// warn prints one line, "quorvin COMMAND: warning: message", on the error
// stream.
void warn(ToolContext& context, const std::string& message);

// loadKey loads the record key from --key-file, else from the record key
// setting the library uses. On failure |error| says why, without key material.
inline bool loadKey(const ToolContext& context, RecordKey& key, std::string& error) {
  return settings::loadKey(context.keyFile, key, error);
}

// loadKeys loads the key ring: the record key as loadKey does, and the
// previous key of a rotation from --previous-key-file or its setting.
inline bool loadKeys(const ToolContext& context, LoadedKeys& keys, std::string& error) {
  return settings::loadKeyRing(context.keyFile, context.previousKeyFile, keys, error);
}

// openForChange loads the record key and opens the store to change it under
// that key: what every command that rewrites a token's row starts with.
bool openForChange(ToolContext& context, RecordKey& key, Store& store, std::string& error);

// openContextStore opens the store the context names for |access|; see
// openStore. An upgrade that left rows unbound names them on the error stream.
bool openContextStore(ToolContext& context, StoreAccess access, const RecordKey* key, Store& store,
                      std::string& error);

// openToVerify loads the throttle policy and the key ring and opens the store
// to change it under the ring's current key: what a command that checks a
// holder's passcodes against a token's row starts with.
inline bool openToVerify(ToolContext& context, ThrottlePolicy& policy, LoadedKeys& keys,
                         Store& store, std::string& error) {
  return loadThrottlePolicy(policy, error) && loadKeys(context, keys, error) &&
         openContextStore(context, StoreAccess::kChange, &keys.current, store, error);
}

// damagedRowMessage says that |token|'s row cannot be used: its binding is
// missing or wrong, or its record does not open under the record key.
std::string damagedRowMessage(const std::string& token);

// counted writes |count| and the noun that goes with it: "1 token",
// "2 tokens".
inline std::string counted(long long count, const char* singular, const char* plural) {
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

// writeNewPrivateFile writes |content| to a new file at |path|, readable and
// writable by its owner only, and synced; never over an existing file ("PATH
// exists", errno EEXIST) nor through a symbolic link. A failed write leaves
// no file behind.
bool writeNewPrivateFile(const std::string& path, std::string_view content, std::string& error);

// A command's arguments once the line has been parsed.
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // flags map to ""; the last value given
  std::map<std::string, std::vector<std::string>> repeated;  // every value, in order

  const std::vector<std::string>& all(const std::string& name) const {
    static const std::vector<std::string> none;
    const auto it = repeated.find(name);
    return it == repeated.end() ? none : it->second;
  }

  bool has(const std::string& name) const { return options.count(name) != 0; }
  const std::string* value(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  }
};

struct OptionSpec {
  const char* name;       // without the leading "--"
  const char* valueName;  // null for a flag
};

struct CommandSpec {
  const char* name;
  const char* synopsis;     // the usage line after "quorvin "
  const char* summary;      // one line for the command list
  const char* description;  // the rest of --help
  std::vector<OptionSpec> options;
  int minPositional;
  int maxPositional;  // -1: no limit
  int (*run)(ToolContext& context, const Arguments& args);
};

// The commands, in the order the help lists them.
const std::vector<CommandSpec>& commandTable();

// runCommandLine parses |args| (the words after the program name) and runs
// the command they name. Returns the exit status.
int runCommandLine(ToolContext& context, const std::vector<std::string>& args);

// Command groups, each in its own file.
int runKeygen(ToolContext& context, const Arguments& args);
int runIssue(ToolContext& context, const Arguments& args);
int runImport(ToolContext& context, const Arguments& args);
int runExport(ToolContext& context, const Arguments& args);
int runCode(ToolContext& context, const Arguments& args);
int runInspect(ToolContext& context, const Arguments& args);
int runVerify(ToolContext& context, const Arguments& args);
int runSync(ToolContext& context, const Arguments& args);
int runStepBack(ToolContext& context, const Arguments& args);
int runLog(ToolContext& context, const Arguments& args);
int runDemo(ToolContext& context, const Arguments& args);
int runUnlock(ToolContext& context, const Arguments& args);
int runRekey(ToolContext& context, const Arguments& args);
int runKey(ToolContext& context, const Arguments& args);
int runList(ToolContext& context, const Arguments& args);
int runDelete(ToolContext& context, const Arguments& args);
int runDisable(ToolContext& context, const Arguments& args);
int runEnable(ToolContext& context, const Arguments& args);
int runPrune(ToolContext& context, const Arguments& args);
int runUpgrade(ToolContext& context, const Arguments& args);
int runEnrol(ToolContext& context, const Arguments& args);
int runPin(ToolContext& context, const Arguments& args);
int runConsoleAccount(ToolContext& context, const Arguments& args);
int runAssign(ToolContext& context, const Arguments& args);
int runUnassign(ToolContext& context, const Arguments& args);
int runLabel(ToolContext& context, const Arguments& args);
int runUser(ToolContext& context, const Arguments& args);
int runBackupCodes(ToolContext& context, const Arguments& args);
// ownsTokens: whether some token is |name|'s (then |name| is a user with one
// PIN and one failure count); false with |status| set when the store fails.
bool ownsTokens(ToolContext& context, const std::string& name, bool& owned, int& status);
// isValidLabel: 1 to kLongestLabel bytes, no control character.
bool isValidLabel(const std::string& label);

// readPin reads a PIN: from a terminal, asked with its echo off (twice, when
// |twice|, and the two must agree); otherwise one line of standard input.
// The caller wipes |pin|.
bool readPin(ToolContext& context, bool twice, std::string& pin, std::string& error);

// serve: handOverToService (serve_handover.cpp) replaces this process with
// the service program, with the same command line; runServeHere
// (serve_command.cpp, in the service program only) runs the service.
int handOverToService(ToolContext& context, const Arguments& args);
int runServeHere(ToolContext& context, const Arguments& args);
// enrol: handOverToEnrolment replaces this process with the enrolment
// program (quorvin-enrol), which runs runEnrolHere (tools/enrol/).
int handOverToEnrolment(ToolContext& context, const Arguments& args);
int runEnrolHere(ToolContext& context, const Arguments& args);

// runToolMain is a program's whole main: the process guard, the settings,
// the command line; |serve| and |enrol| are how this program runs serve and
// enrol.
// oath: handOverToOath replaces this process with quorvin-oath, which runs
// runOathHere (tools/oath/).
int handOverToOath(ToolContext& context, const Arguments& args);
int runOathHere(ToolContext& context, const Arguments& args);
// rekey and key status as run where every kind of record opens.
int runRekeyHere(ToolContext& context, const Arguments& args);
int runKeyHere(ToolContext& context, const Arguments& args);
int runImportHere(ToolContext& context, const Arguments& args);

int runToolMain(int argc, char** argv, CommandRunner serve,
                CommandRunner enrol = handOverToEnrolment, CommandRunner oath = handOverToOath);

// passcodesFor writes into |codes| the passcodes that |token| shows at |time|
// plus |firstOffset|, |firstOffset| + 1, ... minutes, |count| of them. Returns
// an exit status; on kExitError it has failed with a message.
int passcodesFor(ToolContext& context, const RecordKey& key, Store& store, const std::string& token,
                 int64_t time, int64_t firstOffset, int count, std::vector<std::string>& codes);

}  // namespace quorvin::tool
