// What an importer of another system's token file gives: one plain record per
// token, and the refusals. An importer checks the whole file first: either
// every token of the file and no refusal, or no token and every refusal, one
// line each naming the line or element, never a secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oath/oath_parameters.h"
#include "oath/oath_record.h"

namespace quorvin::oath {

struct ImportedToken {
  std::string tokenId;
  std::optional<std::string> user;
  OathKind kind = OathKind::kTotp;
  OathParameters parameters;
  uint8_t secret[kMaxSecretSize] = {};
  uint8_t secretSize = 0;
  uint64_t counter = 0;        // HOTP: the counter of the next code
  int64_t lastStep = kNoStep;  // TOTP: the step of the last code used, when the file says
  int32_t drift = 0;           // TOTP: steps the token runs ahead, when the file says
  std::optional<int32_t> window;  // a window the file asks for, in codes
  bool disallowReuse = false;     // the file asks that no code be used twice
  std::vector<std::string> backupCodes;
  std::optional<std::string> pin;  // a PIN the file keeps in the clear

  // The secret and the backup codes go with the token, copies included.
  ~ImportedToken();
};

struct ImportResult {
  std::vector<ImportedToken> tokens;
  std::vector<std::string> refusals;
  bool ok() const { return refusals.empty(); }
};

// finishImport empties |result.tokens| when there is any refusal, and
// refuses a file without a token or with a token id twice.
void finishImport(ImportResult& result, const char* what);

// wipeString overwrites |s| before it goes.
void wipeString(std::string& s);

}  // namespace quorvin::oath
