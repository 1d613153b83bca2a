#include "tools/cli/secret_input.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include <cstring>

#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "settings/private_file.h"

namespace quorvin::tool {
namespace {

// Room for 64 digits and generous white space; longer is not a seed.
constexpr std::size_t kSeedTextLimit = 256;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes |text|, 64 hexadecimal digits with white space around them allowed.
bool decodeSeed(const std::string& text, uint8_t seed[kRecordSeedSize]) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  if (end - begin != 2 * kRecordSeedSize || !isHexDigits(text.c_str() + begin, end - begin))
    return false;
  char digits[2 * kRecordSeedSize + 1];
  std::memcpy(digits, text.c_str() + begin, 2 * kRecordSeedSize);
  digits[2 * kRecordSeedSize] = '\0';
  int32_t count;
  hexDecode(seed, digits, &count);
  secureWipe(digits, sizeof digits);
  return true;
}

// Turns the terminal's echo off while a secret is typed, and back on on
// every path.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

bool askOnTerminal(ToolContext& context, const std::string& prompt, std::size_t limit,
                   std::string& secret, std::string& error) {
  std::fprintf(context.err, "%s", prompt.c_str());
  std::fflush(context.err);
  bool read = false;
  {
    EchoOff quiet;
    read = readOneLine(std::cin, true, limit, secret, error);
  }
  std::fprintf(context.err, "\n");
  return read;
}

}  // namespace

bool readTypedSecret(ToolContext& context, const char* what, bool twice, std::size_t limit,
                     std::string& secret, std::string& error) {
  if (!stdinIsTerminal()) {
    if (readOneLine(std::cin, false, limit, secret, error)) return true;
    error = std::string("the ") + what + " on standard input: " + error;
    return false;
  }
  if (!askOnTerminal(context, std::string(what) + ": ", limit, secret, error)) return false;
  if (!twice) return true;
  std::string again;
  ScopedTextWipe wipeAgain(again);
  if (!askOnTerminal(context, std::string(what) + " again: ", limit, again, error)) return false;
  if (again != secret) {
    secureWipe(secret.data(), secret.size());
    secret.clear();
    error = std::string("the two ") + what + "s differ";
    return false;
  }
  return true;
}

bool stdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool readOneLine(std::istream& in, bool terminal, std::size_t limit, std::string& line,
                 std::string& error) {
  line.clear();
  // Reserved once, so the secret is never left behind in a reallocated buffer.
  line.reserve(limit + 1);
  char c;
  bool ended = false;
  while (in.get(c)) {
    if (ended) {
      secureWipe(line.data(), line.size());
      line.clear();
      error = "more than one line on standard input";
      return false;
    }
    if (c == '\n') {
      if (terminal) break;
      ended = true;
      continue;
    }
    if (line.size() == limit) {
      secureWipe(line.data(), line.size());
      line.clear();
      error = "the line on standard input is too long";
      return false;
    }
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    error = "nothing on standard input";
    return false;
  }
  return true;
}

bool seedFromArguments(const Arguments& args, std::istream& in, uint8_t seed[kRecordSeedSize],
                       bool& given, std::string& error) {
  const std::string* option = args.value("seed");
  const std::string* file = args.value("seed-file");
  given = option != nullptr || file != nullptr;
  if (!given) return true;
  if (option != nullptr && file != nullptr) {
    error = "give --seed - or --seed-file FILE, not both";
    return false;
  }
  if (option != nullptr && *option != "-") {
    // Refused before anything else: the seed is already exposed, say so.
    error = "a seed on the command line is visible to every local user; pass it with --seed - "
            "(64 hexadecimal digits on standard input) or --seed-file FILE";
    return false;
  }
  std::string text;
  bool read = false;
  if (file != nullptr) {
    std::string why;
    read = settings::readPrivateFile(*file, kSeedTextLimit, text, why);
    if (!read) error = "seed file " + why;
  } else {
    std::string why;
    read = readOneLine(in, stdinIsTerminal(), kSeedTextLimit, text, why);
    if (!read) error = "--seed -: " + why;
  }
  const bool decoded = read && decodeSeed(text, seed);
  secureWipe(text.data(), text.size());
  if (read && !decoded) error = "a seed must be exactly 64 hexadecimal digits";
  return decoded;
}

}  // namespace quorvin::tool
