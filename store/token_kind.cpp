#include "store/token_kind.h"

#include "src/primitives/secure.h"

namespace quorvin::store {

NewRecord::~NewRecord() { secureWipe(text.data(), text.size()); }

namespace {

// The second kind, set once by a program's main before any verification.
const char* secondPrefix = "oath1:";
const TokenKind* secondKind = nullptr;

// A row of a kind this program cannot read: nothing of it is trusted.
KindVerdict unreadable(const KindCall&, NewRecord&) { return KindVerdict{}; }
bool notCounted(const RecordKey&, const Clock&, std::string&) { return false; }
void notFound(ResyncSearch& search, const Clock&) { search.matched = false; }
void payStandIn(const RecordKey& key, const Clock& clock, const char* passcode, bool hashed,
                const char*) {
  quorvinTokenKind().payRefusal(key, clock, passcode, hashed, nullptr);
}
bool neverOpens(const RecordKey&, const std::string&) { return false; }
bool neverResealed(const RecordKey&, const RecordKey&, int64_t, std::string&) { return false; }
int noDigits(const RecordKey&, const std::string&) { return 0; }
constexpr TokenKind kUnreadableKind{"unreadable", unreadable,    notCounted, notFound, payStandIn,
                                    neverOpens,   neverResealed, nullptr,    noDigits};

}  // namespace

void useSecondTokenKind(const char* prefix, const TokenKind* kind) {
  secondPrefix = prefix;
  secondKind = kind;
}

const TokenKind& tokenKindOf(const TokenRow& row) {
  if (row.recordText.starts_with(secondPrefix))
    return secondKind != nullptr ? *secondKind : kUnreadableKind;
  return quorvinTokenKind();
}

}  // namespace quorvin::store
