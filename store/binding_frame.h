// How a stored row's binding is made, whichever kind of row it is (a
// token's, a user's, a console account's): the row's fields framed into one
// message, each by its length (four bytes, big-endian) and each number as
// such a field of eight bytes big-endian, so that no two different rows
// frame alike; then its HMAC-SHA-256 under a key derived from the record key
// with a label of the row's kind (keyed_digest.h), so that no kind's binding
// is another's, written as lowercase hexadecimal. Each kind's message is a
// stored format: rows already written must stay bound as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/record/record_cipher.h"

namespace quorvin::store {

inline constexpr std::size_t kBindingTextLength = 64;  // hexadecimal digits

// frameField appends |field|, framed by its length.
void frameField(std::string& message, std::string_view field);

// frameNumber appends |value| as a framed field of eight bytes.
void frameNumber(std::string& message, int64_t value);

// frameBareNumber appends |value|'s eight bytes alone, unframed: how a
// console account's message has always ended.
void frameBareNumber(std::string& message, int64_t value);

// bindingText gives the binding of |message| under |key|, the use named by
// |label|.
std::string bindingText(const RecordKey& key, const char* label, std::string_view message);

// bindingHolds compares in constant time the binding |stored| with the row
// against the one its fields give (|expected|, bindingText's); a stored text
// of another length, none at all among them, never holds.
bool bindingHolds(std::string_view stored, std::string_view expected);

}  // namespace quorvin::store
