// The token store: each token's record text, its failure count, and a log of
// verification events, in SQLite or PostgreSQL. A verification reads the
// record, runs the library's verification and stores the new record text in
// one transaction that holds the token, and counts as accepted only once that
// transaction has committed: two processes given the same passcode for one
// token cannot both pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/clock.h"
#include "api/verification_frame.h"
#include "record/record_cipher.h"
#include "record/token_record.h"
#include "store/backend.h"
#include "store/throttle.h"

namespace quorvin::store {

inline constexpr int kSchemaVersion = 2;

struct Store {
  Connection connection;
};

enum class StoreStatus { kOk, kNotFound, kExists, kError };

// openStore connects to |location| and brings its schema up to date. A
// location that does not exist yet is created only with |create|.
bool openStore(const std::string& location, bool create, Store& store, std::string& error);
void closeStore(Store& store);

// schemaVersion reads the version of the store's schema.
bool schemaVersion(Store& store, int& version, std::string& error);

// isValidTokenId accepts 1 to 128 characters of letters, digits and ._@+:-,
// starting with a letter or digit.
bool isValidTokenId(const std::string& token);

struct TokenEntry {
  std::string token;
  std::string recordText;
};

// A record opened from its text; whoever holds one wipes it (ScopedWipe).
struct OpenedRecord {
  uint8_t plaintext[kRecordPlaintextSize];
  TokenRecord record;
};

// openRecordText opens a record text as the store holds it. A text that is not
// exactly one record text long is damaged: openRecord would read past a short one.
bool openRecordText(const RecordKey& key, std::string_view text, OpenedRecord& opened);

StoreStatus readRecordText(Store& store, const std::string& token, std::string& recordText,
                           std::string& error);

// insertToken adds a token, or gives kExists and changes nothing.
StoreStatus insertToken(Store& store, const TokenEntry& entry, std::string& error);

// insertTokens adds all of |entries| in one transaction, or none of them when
// one already exists (gives kExists and its index in |existing|).
StoreStatus insertTokens(Store& store, const std::vector<TokenEntry>& entries,
                         std::size_t& existing, std::string& error);

// listTokens reads every token, ordered by id.
bool listTokens(Store& store, std::vector<TokenEntry>& entries, std::string& error);

struct Event {
  int64_t time;
  std::string token;
  std::string exportName;  // "athn" or "sync"
  std::string result;      // "accepted", "rejected", "damaged", "refused"
  std::optional<int32_t> driftBefore;
  std::optional<int32_t> driftAfter;
};

// readEvents reads the last |limit| events, of |token| only when it is not
// empty, oldest first.
bool readEvents(Store& store, const std::string& token, int64_t limit, std::vector<Event>& events,
                std::string& error);

enum class AttemptResult { kAccepted, kRejected, kDamaged, kRefused };

struct Attempt {
  ExportKind kind;
  const char* passcode;
  bool hashed;
  int window;
};

struct AttemptReport {
  AttemptResult result;
  std::optional<int32_t> driftBefore;
  std::optional<int32_t> driftAfter;
  int64_t secondsRefused;  // with kRefused: how long attempts stay refused
};

// verifyAttempt verifies |attempt| for |token| as described at the top and
// appends its event. While |policy| refuses attempts the library is not asked
// and nothing but the event is written. A damaged record is left as it is.
// kError means nothing was stored: whatever the library said, the attempt did
// not pass.
StoreStatus verifyAttempt(Store& store, const std::string& token, const Attempt& attempt,
                          const RecordKey& key, const Clock& clock, const ThrottlePolicy& policy,
                          AttemptReport& report, std::string& error);

// readThrottle reads a token's failure count.
StoreStatus readThrottle(Store& store, const std::string& token, ThrottleState& state,
                         std::string& error);

// unlockToken clears a token's failure count; |cleared| is what it was.
StoreStatus unlockToken(Store& store, const std::string& token, int64_t& cleared,
                        std::string& error);

struct RekeyReport {
  int64_t resealed;
  std::vector<std::string> untouched;  // records that do not open under the old key
};

// rekeyStore reseals, in one transaction, every record that opens under
// |oldKey| under |newKey|; the others stay as they are and are listed.
bool rekeyStore(Store& store, const RecordKey& oldKey, const RecordKey& newKey, const Clock& clock,
                RekeyReport& report, std::string& error);

// resultName and exportNameOf give the words the events table holds.
const char* resultName(AttemptResult result);
const char* exportNameOf(ExportKind kind);

}  // namespace quorvin::store
