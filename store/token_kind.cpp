#include "store/token_kind.h"

#include "src/primitives/secure.h"

namespace quorvin::store {

NewRecord::~NewRecord() { secureWipe(text.data(), text.size()); }

// Every row holds a Quorvin record today; another kind is told by its row.
const TokenKind& tokenKindOf(const TokenRow&) { return quorvinTokenKind(); }

}  // namespace quorvin::store
