// The record keys a store's rows may be sealed under: the current key, and
// while a rotation runs the previous one. New seals and bindings always use
// the current key; a row still sealed and bound under the previous key is
// opened under it and resealed under the current key when it is written back,
// so a rotation never has to stop logins until every row has moved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/record/record_cipher.h"
#include "store/store.h"

namespace quorvin::store {

// The keys by reference: whoever owns them wipes them. |previous| is null
// when no rotation runs.
struct KeyRing {
  const RecordKey* current = nullptr;
  const RecordKey* previous = nullptr;
};

// Which key of a ring a row is bound and sealed under.
enum class RowKey {
  kCurrent,
  kPrevious,
  kNeither,  // unbound, damaged, or sealed under a key outside the ring
};

// rowKeyOf checks |row|'s binding and opens its record under each key of
// |ring|, the current key first.
RowKey rowKeyOf(const KeyRing& ring, const TokenRow& row);

// resealRow opens |row|'s record under |from| and seals it under |to| with
// the IV of |clockSeconds|, into |row.recordText|. The fingerprint of the
// last wrong passcode, keyed by |from|, is dropped. The binding is not
// checked here, nor made: the caller checks the old one and writes the row
// bound under |to|. False, and |row| unchanged, when the record does not open.
bool resealRow(const RecordKey& from, const RecordKey& to, int64_t clockSeconds, TokenRow& row);

struct KeyRingCounts {
  int64_t current = 0;
  int64_t previous = 0;
  std::vector<std::string> neither;  // token ids, in id order
};

// countRowKeys reads every row and counts them by rowKeyOf: how far a
// rotation has got, and whether the previous key still opens anything.
bool countRowKeys(Store& store, const KeyRing& ring, KeyRingCounts& counts, std::string& error);

// A ring whose current key opens none of the rows while its previous key
// opens some may hold a key that is not the deployment's (a file mixed up):
// sealing under it would leave every row it touches opening under no key
// once the right files are back. It is also how a rotation starts, before
// `quorvin rekey` moves the rows; so such a ring seals under its previous
// key, which the rows prove, until its current key opens a row.
//
// currentKeyUnproven tells that of |counts|.
bool currentKeyUnproven(const KeyRing& ring, const KeyRingCounts& counts);

// checkRowKeys reads the rows that |names| reach (a name is a token's id
// or a user's: the token of that id and the tokens that name owns) and
// counts them by rowKeyOf into |counts| (the token ids of rows that open
// under neither key not kept), stopping at the first row the current key
// opens: enough for currentKeyUnproven, at the cost of the rows a batch
// reads anyway.
bool checkRowKeys(Store& store, const KeyRing& ring, const std::vector<std::string>& names,
                  KeyRingCounts& counts, std::string& error);

}  // namespace quorvin::store
