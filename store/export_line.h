// The line format of export and import: one token per line,
//
//   TOKEN RECORD [floor=N] [disabled=0|1] [failures=N] [last-failure=N]
//                [pending-until=N] [confirmed=N]
//
// fields separated by spaces. RECORD is the 408-character record text;
// floor is the replay floor (a token time step), disabled the disabled flag,
// failures and last-failure (epoch seconds) the failure count that throttles
// the token; pending-until and confirmed (epoch seconds) its enrolment, written
// only for a token that has one, so that a pending token stays pending
// through export and import. export writes every field; import reads lines of the older
// form "TOKEN RECORD" too, and a field left out takes the value a newly
// imported token starts with (the floor at the record's own replay
// position, enabled, no failures). The fingerprint of the last wrong
// passcode is not carried: it is keyed by the record key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/record/record_cipher.h"
#include "store/store.h"

namespace quorvin::store {

// exportLine returns |row| as one line, without its newline.
std::string exportLine(const TokenRow& row);

// A line as read: the token, its record text and the state fields present.
struct ImportLine {
  std::string token;
  std::string recordText;
  std::optional<int64_t> replayFloor;
  std::optional<bool> disabled;
  std::optional<int64_t> failures;
  std::optional<int64_t> lastFailure;
  std::optional<int64_t> pendingUntil;
  std::optional<int64_t> confirmedAt;
};

// parseImportLine reads |line|. Returns false with |error| saying what is
// wrong; the token id and the record text are not checked here.
bool parseImportLine(std::string_view line, ImportLine& parsed, std::string& error);

// stateOf returns the state |parsed| gives a token whose record is |record|.
TokenState stateOf(const ImportLine& parsed, const TokenRecord& record);

// isCanonicalRecordText accepts exactly the texts the record sealer writes:
// 408 characters of the Base64 alphabet and its padding, which decode and
// encode again to the same text. The library's decoder is lenient (stored
// records rely on it), so the store checks this itself before it keeps a
// text from outside.
bool isCanonicalRecordText(std::string_view text);

}  // namespace quorvin::store
