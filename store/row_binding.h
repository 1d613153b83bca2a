// The binding of a store row: HMAC-SHA-256, under a key derived from the
// record key with a label of its own, of the row's token id, record text and
// security columns, framed as every kind of row's binding is
// (binding_frame.h). A row with an enrolment time appends the label
// "enrolment" and its two times; a row without one frames exactly as before
// enrolments existed. A row whose PIN was ever set appends the label "pin",
// the PIN's hash and when it changed, so neither can be edited, nor a PIN
// removed, without the key. A row of a generation other than 0 appends the
// label "generation" and its number (generation.h); one with a clock fix
// recorded (clock_fix.h) the label "clock" and its four numbers; one with an
// owner the label "owner" and the owner's name. The label a help desk gives
// a token is not bound: it decides nothing.
#pragma once

#include <string>

#include "src/record/record_cipher.h"
#include "store/binding_frame.h"
#include "store/store.h"

namespace quorvin::store {

// bindingOf returns the binding of |row|'s token, record text and state as
// lowercase hexadecimal; |row.binding| is not read.
std::string bindingOf(const RecordKey& key, const TokenRow& row);

// isBound checks in constant time that |row.binding| is the binding of the
// row; a row without one is not bound.
bool isBound(const RecordKey& key, const TokenRow& row);

}  // namespace quorvin::store
