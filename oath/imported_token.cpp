#include "oath/imported_token.h"

#include <set>

#include "src/primitives/secure.h"

namespace quorvin::oath {

void wipeString(std::string& s) {
  if (!s.empty()) secureWipe(s.data(), s.size());
  s.clear();
}

ImportedToken::~ImportedToken() {
  secureWipe(secret, sizeof secret);
  for (std::string& code : backupCodes) wipeString(code);
  if (pin) wipeString(*pin);
}

void finishImport(ImportResult& result, const char* what) {
  std::set<std::string> seen;
  for (const ImportedToken& token : result.tokens)
    if (!seen.insert(token.tokenId).second)
      result.refusals.push_back(std::string(what) + ": token " + token.tokenId + " appears more than once");
  if (result.tokens.empty() && result.refusals.empty())
    result.refusals.push_back(std::string(what) + ": no token in the file");
  if (!result.refusals.empty()) result.tokens.clear();
}

}  // namespace quorvin::oath
