#include "tools/enrol/enrol_list.h"

#include <set>
#include <sstream>

#include "store/token_id.h"
#include "tools/enrol/enrolment_draft.h"

namespace quorvin::enrol {

bool readEnrolList(std::istream& in, std::vector<ListLine>& lines) {
  lines.clear();
  std::set<std::string> seen;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    std::istringstream words(text);
    ListLine line;
    line.number = number;
    if (!(words >> line.token) || line.token[0] == '#') continue;
    // An optional user column after the token: user=USER.
    // "user=" naming nobody is a mistake in the list, not the token's own user.
    const auto before = words.tellg();
    bool userGiven = false;
    if (std::string word; words >> word && word.rfind("user=", 0) == 0) {
      line.owner = word.substr(5);
      userGiven = true;
    } else {
      words.clear();
      words.seekg(before);
    }
    std::getline(words, line.label);
    const auto first = line.label.find_first_not_of(" \t");
    line.label = first == std::string::npos ? std::string() : line.label.substr(first);
    while (!line.label.empty() &&
           (line.label.back() == ' ' || line.label.back() == '\t' || line.label.back() == '\r'))
      line.label.pop_back();
    if (!isValidTokenId(line.token)) {
      line.problem = "not a valid token id";
    } else if (!seen.insert(line.token).second) {
      line.problem = "token " + line.token + " appears twice";
    } else if (!validLabel(line.label)) {
      line.problem = "the label has control characters or is over 64 bytes";
    } else if (userGiven && !isValidTokenId(line.owner)) {
      line.problem = "not a valid user name";
    }
    if (line.label.empty()) line.label = line.token;
    lines.push_back(std::move(line));
  }
  return !in.bad();
}

}  // namespace quorvin::enrol
