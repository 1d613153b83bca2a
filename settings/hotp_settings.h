// The HOTP look-ahead (store/token_kind.h), read from the environment over
// the default: QUORVIN_HOTP_LOOK_AHEAD, a whole number from 0 (the next
// counter only) to store::kLongestHotpLookAhead; 10 when unset. The
// service's --hotp-look-ahead, read after it, has the last word.
#pragma once

#include <cstdint>
#include <string>

namespace quorvin::settings {

bool loadHotpLookAhead(int32_t& lookAhead, std::string& error);

}  // namespace quorvin::settings
