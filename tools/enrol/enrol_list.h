// The list bulk enrolment reads (enrol --from FILE, the console's bulk
// enrolment): one token a line, optionally user=USER after it, then the
// holder's label to the end of the line; blank lines and lines starting
// with '#' are skipped.
//
//   alice                   enrolled as alice, labelled alice
//   alice2 user=alice Alice's tablet
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace quorvin::enrol {

struct ListLine {
  int number = 0;  // from 1, as an editor counts
  std::string token;
  std::string owner;  // empty: the token is its own user
  std::string label;  // the token id where the line gives none
  std::string problem;  // empty when the line is good; never holds a secret
};

// readEnrolList reads every non-blank, non-comment line of |in| into |lines|,
// each with its problem (a bad token id, user name or label, a token named
// twice) told in |problem|. False when |in| could not be read.
bool readEnrolList(std::istream& in, std::vector<ListLine>& lines);

}  // namespace quorvin::enrol
