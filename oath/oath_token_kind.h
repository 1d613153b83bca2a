// The second kind of token the store verifies (store/token_kind.h): a
// standard OATH token (RFC 6238 TOTP, RFC 4226 HOTP) whose row holds its
// sealed `oath1:` record (oath_record_envelope.h). The row tells its kind by
// that prefix, which the row binding covers with the rest of the text.
//
// The record is sealed for kStoreRowContext rather than for its token id:
// the token kind's calls carry no token id, and the row binding (keyed under
// the record key, over the token id and the record text) already ties the
// text to its row, so a record moved to another row fails as any moved
// Quorvin record does.
//
// A program that verifies OATH rows calls useOathTokenKind() once in its
// main; where it is not called, an OATH row is unreadable (damaged), never
// accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "oath/oath_record.h"
#include "src/record/record_cipher.h"
#include "store/store.h"
#include "store/token_kind.h"

namespace quorvin::oath {

inline constexpr char kStoreRowContext[] = "store-row";

// The HOTP look-ahead of a login and the TOTP steps either side of a login,
// around the token's drift.
inline constexpr int32_t kLoginLookAhead = store::kDefaultHotpLookAhead;
inline constexpr int32_t kLoginSteps = 1;
// A resynchronisation (the next-passcode dialogue's search of the day):
// a day of steps either side for TOTP (at most kMaxTotpWindow), as many
// counters ahead for HOTP as verifyOathCode allows.
int32_t resyncTotpSteps(int32_t period);

const store::TokenKind& oathTokenKind();

// useOathTokenKind makes this process's store verify OATH rows.
void useOathTokenKind();

// sealForRow seals |record| as a row holds it; empty when it is not well
// formed or the random source fails.
std::string sealForRow(const RecordKey& key, const OathRecord& record);
// openRow opens a row's record text; false for anything else.
bool openRow(const RecordKey& key, std::string_view text, OathRecord& record);

// The store's state of a new row holding |record|: its replay floor at the
// record's own position (the last accepted TOTP step, or the HOTP counter).
store::TokenState initialOathState(const OathRecord& record);

}  // namespace quorvin::oath
