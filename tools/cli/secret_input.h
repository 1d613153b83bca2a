// Secrets given to the tool (a token's seed, a passcode) come from standard
// input or a private file, never from the command line, where every local
// user can read them in /proc and the shell keeps them in its history.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "tools/cli/context.h"
#include "src/primitives/secure.h"
#include "src/record/token_record.h"

namespace quorvin::tool {

// Wipes a string's characters when the scope ends, on every return path.
class ScopedTextWipe {
 public:
  explicit ScopedTextWipe(std::string& text) : text_(text) {}
  ~ScopedTextWipe() { secureWipe(text_.data(), text_.size()); }
  ScopedTextWipe(const ScopedTextWipe&) = delete;
  ScopedTextWipe& operator=(const ScopedTextWipe&) = delete;

 private:
  std::string& text_;
};

// readOneLine reads all of |in| (at most |limit| bytes) into |line|: exactly
// one line, its newline (or CR LF) optional. Anything after the first line is
// an error, so a script that pipes two passcodes hears of it. From a terminal
// (|terminal|) it stops at the first newline instead: a person typing has
// nothing more to send. On failure |error| says why ("nothing", "more than
// one line", "too long") and |line| is empty. The caller wipes |line| after
// use.
bool readOneLine(std::istream& in, bool terminal, std::size_t limit, std::string& line,
                 std::string& error);

// readTypedSecret reads a secret a person types (a PIN, a password): on a
// terminal asked for with echo off ("|what|: "), twice when |twice| and the
// two must agree; otherwise one line of standard input, so that a script
// passes it there and never on the command line. At most |limit| bytes.
// The caller wipes |secret| after use.
bool readTypedSecret(ToolContext& context, const char* what, bool twice, std::size_t limit,
                     std::string& secret, std::string& error);

// stdinIsTerminal says whether standard input is a terminal.
bool stdinIsTerminal();

// seedFromArguments reads the seed that "issue" was given: "--seed -" reads
// 64 hexadecimal digits from standard input, "--seed-file FILE" from a file
// that passes the private-file rules. Any other --seed value is refused with a
// message saying how to pass the seed. Writes the seed's bytes to |seed| and
// sets |given|; with neither option |given| is false and |seed| untouched.
bool seedFromArguments(const Arguments& args, std::istream& in, uint8_t seed[kRecordSeedSize],
                       bool& given, std::string& error);

}  // namespace quorvin::tool
