// Console accounts: the people who run the help desk's console, each with a
// role and a Quorvin token of their own. Logging in takes the account's
// password, kept only as an Argon2id hash, and a passcode of its token,
// verified through the store as any login is.
//
// An account's row is bound (HMAC-SHA-256 under a key derived from the record
// key, as token rows are) over its name, role, token and password hash, so
// whoever can write the store but does not hold the record key can neither
// add an account, raise a role, move an account to another token nor put a
// password of their own: such a row reads as damaged and never logs in.
//
// Accounts are named by the token-id rule. A user, once users own several
// tokens, is another kind of target for the same roles; nothing here assumes
// that an account's target is a token only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/record/record_cipher.h"
#include "store/key_ring.h"
#include "store/store.h"

namespace quorvin::store {

enum class ConsoleRole { kAdmin, kHelpdesk, kAuditor };

// roleName gives "admin", "helpdesk" or "auditor"; parseRole reads them.
const char* roleName(ConsoleRole role);
std::optional<ConsoleRole> parseRole(std::string_view text);

// A password is typed by a person and hashed whole: at least this many
// characters, and a bound that keeps one hash's input reasonable.
inline constexpr std::size_t kPasswordShortest = 12;
inline constexpr std::size_t kPasswordLongest = 1024;

// passwordProblem says why |password| cannot be an account's (never quoting
// it), or "" when it can.
std::string passwordProblem(std::string_view password);

// hashPassword writes the Argon2id hash of |password| under a fresh salt, in
// PHC text form; false when no salt or memory was to be had.
bool hashPassword(std::string_view password, std::string& encoded);

// passwordMatches checks |password| against |encoded| in constant time. With
// an empty |encoded| (no such account) it still computes one hash, so an
// unknown name costs what a known one does, and returns false.
bool passwordMatches(const std::string& encoded, std::string_view password);

struct ConsoleAccount {
  std::string name;
  ConsoleRole role = ConsoleRole::kAuditor;
  std::string token;         // the token whose passcode the login takes
  std::string passwordHash;  // Argon2id, PHC text
  int64_t changed = 0;       // when the role or password last changed
};

// addAccount adds |account| bound under |key|; kExists when the name is taken.
StoreStatus addAccount(Store& store, const RecordKey& key, const ConsoleAccount& account,
                       std::string& error);

// readAccount reads |name| and checks its binding under the ring's current
// key, else its previous one: kDamaged when neither binds it.
StoreStatus readAccount(Store& store, const KeyRing& keys, const std::string& name,
                        ConsoleAccount& account, std::string& error);

// listAccounts reads every account, by name, with |bound| saying for each
// whether its binding holds under |keys| (false when no keys are given).
struct ListedAccount {
  ConsoleAccount account;
  bool bound = false;
};
bool listAccounts(Store& store, const KeyRing* keys, std::vector<ListedAccount>& accounts,
                  std::string& error);

// removeAccount deletes |name|; kNotFound when there is none.
StoreStatus removeAccount(Store& store, const std::string& name, std::string& error);

// setAccountRole and setAccountPassword change a bound account (kDamaged
// otherwise) and bind it again under |key|, changed at |now|.
StoreStatus setAccountRole(Store& store, const RecordKey& key, const std::string& name,
                           ConsoleRole role, int64_t now, std::string& error);
StoreStatus setAccountPassword(Store& store, const RecordKey& key, const std::string& name,
                               const std::string& hash, int64_t now, std::string& error);

}  // namespace quorvin::store
