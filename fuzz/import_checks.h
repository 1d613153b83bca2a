// What every importer's result must be, whatever the file: all tokens and no
// refusal, or no token and refusals; each refusal one printable line naming
// its format; each token one that a record can hold, with a token id the
// store takes, none twice.
#pragma once

#include <cstring>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "oath/imported_token.h"
#include "store/token_id.h"

namespace quorvin::fuzz {

inline int checkImport(const oath::ImportResult& result, const char* format) {
  QUORVIN_FUZZ_REQUIRE(result.ok() == result.refusals.empty());
  QUORVIN_FUZZ_REQUIRE(result.ok() != result.tokens.empty());
  const std::string prefix = std::string(format) + ": ";
  for (const std::string& refusal : result.refusals) {
    QUORVIN_FUZZ_REQUIRE(refusal.compare(0, prefix.size(), prefix) == 0);
    for (const char c : refusal) QUORVIN_FUZZ_REQUIRE(c >= 0x20 && c < 0x7f);
  }
  std::set<std::string> ids;
  for (const oath::ImportedToken& token : result.tokens) {
    QUORVIN_FUZZ_REQUIRE(isValidTokenId(token.tokenId) && ids.insert(token.tokenId).second);
    QUORVIN_FUZZ_REQUIRE(!token.user || isValidTokenId(*token.user));
    oath::OathRecord record;
    record.kind = token.kind;
    record.parameters = token.parameters;
    std::memcpy(record.secret, token.secret, sizeof record.secret);
    record.secretSize = token.secretSize;
    record.counter = token.kind == oath::OathKind::kHotp ? token.counter : 0;
    record.lastStep = token.kind == oath::OathKind::kTotp ? token.lastStep : oath::kNoStep;
    record.drift = token.kind == oath::OathKind::kTotp ? token.drift : 0;
    QUORVIN_FUZZ_REQUIRE(oath::wellFormed(record));
    for (const std::string& code : token.backupCodes) QUORVIN_FUZZ_REQUIRE(code.size() == 8);
  }
  return result.ok() ? 1 : 0;
}

}  // namespace quorvin::fuzz
