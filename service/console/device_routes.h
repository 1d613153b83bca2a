// The console's routes for devices and their keys: a lost device replaced
// by a new enrolment, bulk enrolment from a list, changes to many tokens at
// once, and the record key's status. Admitted by role in the table of
// console_api.cpp; what they share with every route is console_call.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin::service::console {

struct Call;

// How long a console enrolment waits for its holder's first passcode, as
// `quorvin enrol` does by default.
inline constexpr int64_t kConsoleEnrolmentHours = 24;
// The entries of one bulk enrolment request: each costs a key derivation
// (enrol_link.h) of a few hundred milliseconds, and the answer must come
// within the request deadline. The page sends a longer list in parts.
inline constexpr std::size_t kBulkEnrolLines = 10;
// The tokens of one bulk change: a page of search results at most.
inline constexpr std::size_t kBulkTokens = 200;

// POST tokens/{}/replace: the token's new seed, pending; answers the link,
// its QR code and the activation code, once.
void replaceDevice(Call& call);
// POST enrolments {"list": TEXT}: the list read as enrol --from reads it,
// each good line enrolled on its own; answers each line's outcome, and the
// links and activation codes of those enrolled, once.
void bulkEnrol(Call& call);
// POST bulk {"action": "unlock"|"disable"|"enable", "tokens": "ID ID ..."}:
// the action on each token; answers each token's outcome.
void bulkChange(Call& call);
// GET keys: which key files the ring holds, whether it is held back, and
// how many rows open under each key; never a key.
void keyStatus(Call& call);

}  // namespace quorvin::service::console
