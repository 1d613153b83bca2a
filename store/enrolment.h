// Enrolments past their expiry, wiped in one sweep rather than at their
// token's next attempt (verification.h): an operator's enrol and prune run it,
// so a seed handed out and never confirmed does not stay in the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/record/record_cipher.h"
#include "store/store.h"

namespace quorvin::store {

// wipeExpiredEnrolments deletes, in one transaction, the row of every token
// whose enrolment expired unconfirmed by |now| and whose binding holds under
// |key| (a row a writer without the key edited is left for the operator), and
// appends an event for each: export "enrol", result "expired", reason
// "enrolment expired". |wiped| names them, in id order.
bool wipeExpiredEnrolments(Store& store, const RecordKey& key, int64_t now,
                           std::vector<std::string>& wiped, std::string& error);

}  // namespace quorvin::store
