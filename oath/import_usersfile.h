// The users file of pam_oath ("oath-usersfile"): one token a line,
//
//   TYPE USER PIN SECRET [COUNTER [LAST-CODE LAST-TIME]]
//
// TYPE HOTP or HOTP/E (counter based) or HOTP/T<seconds> (time based), each
// with an optional /6 or /8 for the digits; PIN "-" (none), "+" (checked by
// another module, so none here) or the PIN itself; SECRET in hexadecimal.
// Once the file's owner has accepted a code it writes the counter of that
// code, the code and the time (YYYY-MM-DDTHH:MM:SS, with "L" for local time
// or "Z" for UTC), so that the code is not accepted again.
#pragma once

#include <cstdint>
#include <string_view>

#include "oath/imported_token.h"

namespace quorvin::oath {

// importUsersFile reads the whole |text|. |localOffsetSeconds| is the
// offset from UTC (east positive) of the host that wrote local times.
// Each token's id is its user's name, with ".2", ".3" ... for the user's
// further lines; its user is the name. The counter of a counter-based token
// is the next one, past a used code; a time-based token's step floor is the
// step of its last code, found near the step of the last time.
ImportResult importUsersFile(std::string_view text, int32_t localOffsetSeconds);

}  // namespace quorvin::oath
