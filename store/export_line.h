// The line format of export and import: one token per line,
//
//   TOKEN RECORD format=2 floor=N disabled=0|1 failures=N last-failure=N
//                [last-wrong=HEX] [pending-until=N] [confirmed=N]
//                [pin=HASH] [pin-changed=N] [generation=N]
//                [jump-floor=N jump-step=N] [spent-from=N spent-to=N]
//                [owner=USER] [label=TEXT]
//
// fields separated by spaces. RECORD is the 408-character record text;
// format is the version of the line's form; floor is the replay floor (a
// token time step), disabled the disabled flag, failures, last-failure (epoch
// seconds) and last-wrong (the keyed fingerprint of the last wrong passcode)
// the failure count that throttles the token; pending-until and confirmed
// (epoch seconds) its enrolment; pin the Argon2id hash of its PIN (PHC text)
// and pin-changed when it was last set or cleared; generation the row's
// generation (generation.h), which the importing store keeps unless it has
// handed that one out already: then the token takes the store's next, as an
// imported token starts a new life there; jump-floor and jump-step the last
// resynchronisation, spent-from and spent-to the band a way back left spent
// (clock_fix.h); owner the user the token belongs to, label what the help
// desk calls it (%XX for a space, a '%' and any byte outside printable
// ASCII). A line is written in the oldest format that holds it: 3 when it
// carries an owner or a label, else 2.
// The bracketed fields are
// written only for a token that has them, so that a line says no more than
// the row holds.
//
// A line is the whole row: a row the line cannot hold whole (a field with a
// space in it) is not exported, and a field import does not know, or a
// format newer than this one, is refused by name rather than left out, so a
// PIN or a disabled flag is never lost on the way. Lines of format 1 (no
// format field: "TOKEN RECORD" with any of the fields above) import as they
// always did, a field left out taking the value a newly imported token starts
// with (the floor at the record's own replay position, enabled, no failures);
// a line of format 2 carries every field that is always written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/record/record_cipher.h"
#include "store/store.h"

namespace quorvin::store {

struct UserRow;  // user_row.h

// The form export writes, and the newest one import reads.
inline constexpr int64_t kExportFormat = 3;

// The longest label a token may have, in bytes.
inline constexpr std::size_t kLongestLabel = 200;

// exportLine writes |row| as one line, without its newline, into |line|.
// Returns false with |error| naming the field when the row holds a value a
// line cannot carry.
bool exportLine(const TokenRow& row, std::string& line, std::string& error);

// A line as read: the token, its record text and the state fields present.
struct ImportLine {
  std::string token;
  std::string recordText;
  std::optional<int64_t> format;
  std::optional<int64_t> replayFloor;
  std::optional<bool> disabled;
  std::optional<int64_t> failures;
  std::optional<int64_t> lastFailure;
  std::optional<std::string> lastWrong;
  std::optional<int64_t> pendingUntil;
  std::optional<int64_t> confirmedAt;
  std::optional<std::string> pinHash;
  std::optional<int64_t> pinChanged;
  std::optional<int64_t> generation;
  std::optional<int64_t> jumpFloor;
  std::optional<int64_t> jumpStep;
  std::optional<int64_t> spentFrom;
  std::optional<int64_t> spentTo;
  std::optional<std::string> owner;
  std::optional<std::string> label;
};

// parseImportLine reads |line|. Returns false with |error| saying what is
// wrong (naming the field); the token id and the record text are not checked
// here.
bool parseImportLine(std::string_view line, ImportLine& parsed, std::string& error);

// A user's line: "user=NAME format=3 failures=N last-failure=N
// [last-wrong=HEX] [pin=HASH] [pin-changed=N] [backup-codes=HEX,HEX,...]",
// its first word never a token id. The backup codes are their keyed
// digests, which only the same record key makes sense of.
bool isUserLine(std::string_view line);
bool exportUserLine(const UserRow& user, std::string& line, std::string& error);
bool parseUserLine(std::string_view line, UserRow& user, std::string& error);

// stateOf returns the state |parsed| gives a token whose record is |record|.
TokenState stateOf(const ImportLine& parsed, const TokenRecord& record);

// isCanonicalRecordText accepts exactly the texts the record sealer writes:
// 408 characters of the Base64 alphabet and its padding, which decode and
// encode again to the same text. The library's decoder is lenient (stored
// records rely on it), so the store checks this itself before it keeps a
// text from outside.
bool isCanonicalRecordText(std::string_view text);

}  // namespace quorvin::store
