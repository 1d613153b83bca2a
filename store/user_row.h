// A user's own row: what a user has once, whichever of its tokens it logs in
// with: its failure count (throttle.h), its PIN (pin.h) and its backup codes
// (backup_codes.h, their keyed digests only). Bound under the record key as
// a token's row is (row_binding.h), with a label of its own, so that no
// writer without the key can clear the count, set or remove the PIN, or
// add a backup code. A user without a row has none of these yet; its row
// is written with its first failure, PIN or set of codes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "src/record/record_cipher.h"
#include "store/backend.h"
#include "store/store.h"
#include "store/throttle.h"

namespace quorvin::store {

struct UserRow {
  std::string name;
  ThrottleState throttle{0, 0, {}};
  TokenPin pin{};
  std::vector<std::string> backupCodes;  // lowercase hexadecimal digests
  // Grows by one with every write of the row (advanceUserGeneration), bound
  // with the rest: a reader that remembers the highest it has seen stored
  // tells an older copy written back (spent backup codes restored, failures
  // or a PIN change undone) from the row's latest, as a token's floor and
  // generation tell its rows (known_row.h). 0 is a row from before user
  // generations, whose binding frames as before, so the upgrade needs no key.
  int64_t generation = 0;
  std::string binding;
};

// The columns of a user's row, named once, in the order userFrom reads.
inline constexpr char kUserColumns[] =
    "SELECT name, failures, last_failure, last_wrong, pin_hash, pin_changed, backup_codes,"
    " binding, generation FROM users";

std::string userBindingOf(const RecordKey& key, const UserRow& user);
bool isUserBound(const RecordKey& key, const UserRow& user);

// The statement that reads |name|'s row, locked until the commit inside a
// change (|locked|); userFrom takes it from what was read (kNotFound: none).
SqlStatement userRead(const Store& store, const std::string& name, bool locked);
StoreStatus userFrom(const std::vector<SqlRow>& rows, UserRow& user);
// The statement that writes |user| bound under |key|, made or replaced, as it
// stands: every writer takes the row's next generation first
// (advanceUserGeneration), so that no two writes of the row look alike.
SqlStatement userWrite(const RecordKey& key, const UserRow& user);
void advanceUserGeneration(UserRow& user);

StoreStatus readUser(Store& store, const std::string& name, UserRow& user, std::string& error);

// changeUser reads and locks |name|'s row (a fresh one when it has none),
// refuses it unless bound, lets |change| edit it and writes it back bound.
StoreStatus changeUser(Store& store, const RecordKey& key, const std::string& name,
                       const std::function<void(UserRow& user)>& change, std::string& error);

// listUsers reads every user's row, in name order.
bool listUsers(Store& store, std::vector<UserRow>& users, std::string& error);

// hasOwnedTokens: whether some token names |name| as its owner.
bool hasOwnedTokens(Store& store, const std::string& name, bool& owned, std::string& error);

}  // namespace quorvin::store
