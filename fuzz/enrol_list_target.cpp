// Target (j): the list bulk enrolment reads (enrol --from FILE, and the
// console's POST /console/api/enrolments), from any bytes a file or a
// browser may hold.
//
// Invariants: every line a token starts is reported, with the number an
// editor gives it and the first word of the line as its token, and every
// other line is skipped; a line reported good has a valid token id named
// once in the list, the user its user= word names (a valid one) or none, and
// a label trimmed of blanks that the enrolment takes (or the token id); and
// whatever a list of valid UTF-8 holds can be answered as JSON. Returns 0
// for a list with no line, 1 for one with a line refused, 2 for one whose
// every line is good.
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "store/token_id.h"
#include "tools/enrol/enrol_list.h"
#include "tools/enrol/enrolment_draft.h"

namespace quorvin::fuzz {
namespace {

// The blanks a word ends at, as the classic locale's isspace has them.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The words of |line|, split by hand rather than by a stream.
std::vector<std::string> wordsOf(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

struct ExpectedLine {
  int number;
  std::vector<std::string> words;
};

// The lines that name a token: split at '\n', blank ones and those whose
// first word starts with '#' left out.
std::vector<ExpectedLine> expectedLines(std::string_view text) {
  std::vector<ExpectedLine> expected;
  int number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ++number;
    std::vector<std::string> words = wordsOf(line);
    if (!words.empty() && words.front()[0] != '#') expected.push_back({number, std::move(words)});
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return expected;
}

// True when |text| is valid UTF-8, as the console's JSON body's strings are.
bool validUtf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

int runEnrolListInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  std::vector<enrol::ListLine> lines;
  QUORVIN_FUZZ_REQUIRE(enrol::readEnrolList(in, lines));

  const std::vector<ExpectedLine> expected = expectedLines(text);
  QUORVIN_FUZZ_REQUIRE(lines.size() == expected.size());
  std::set<std::string> goodTokens;
  bool refused = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const enrol::ListLine& line = lines[i];
    const std::vector<std::string>& words = expected[i].words;
    QUORVIN_FUZZ_REQUIRE(line.number == expected[i].number);
    QUORVIN_FUZZ_REQUIRE(line.token == words.front());
    QUORVIN_FUZZ_REQUIRE(!line.label.empty());
    if (!line.problem.empty()) {
      refused = true;
      continue;
    }
    QUORVIN_FUZZ_REQUIRE(isValidTokenId(line.token));
    QUORVIN_FUZZ_REQUIRE(goodTokens.insert(line.token).second);
    const bool userWord = words.size() > 1 && words[1].rfind("user=", 0) == 0;
    if (userWord) {
      QUORVIN_FUZZ_REQUIRE(line.owner == words[1].substr(5));
      QUORVIN_FUZZ_REQUIRE(isValidTokenId(line.owner));
    } else {
      QUORVIN_FUZZ_REQUIRE(line.owner.empty());
    }
    // The label: the rest of the line's words, or the token id.
    const std::size_t firstLabelWord = userWord ? 2 : 1;
    if (words.size() <= firstLabelWord) {
      QUORVIN_FUZZ_REQUIRE(line.label == line.token);
    } else {
      QUORVIN_FUZZ_REQUIRE(enrol::validLabel(line.label));
      QUORVIN_FUZZ_REQUIRE(line.label.rfind(words[firstLabelWord], 0) == 0);
      QUORVIN_FUZZ_REQUIRE(line.label.size() >= words.back().size() &&
                           line.label.compare(line.label.size() - words.back().size(),
                                              words.back().size(), words.back()) == 0);
    }
  }
  // The console answers every line's token, label and problem as JSON.
  if (validUtf8(text)) {
    for (const enrol::ListLine& line : lines) {
      const nlohmann::json answer{
          {"token", line.token}, {"label", line.label}, {"problem", line.problem}};
      try {
        (void)answer.dump();
      } catch (const nlohmann::json::exception&) {
        QUORVIN_FUZZ_REQUIRE(false);
      }
    }
  }
  if (lines.empty()) return 0;
  return refused ? 1 : 2;
}

}  // namespace quorvin::fuzz
