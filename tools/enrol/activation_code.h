// The activation code: the short secret, handed over apart from the enrolment
// link, from which the key that opens the link's seed is derived. Twelve
// characters of Crockford's base32 (60 bits), shown as XXXX-XXXX-XXXX.
#pragma once

#include <string>
#include <string_view>

namespace quorvin::enrol {

inline constexpr std::size_t kActivationCodeLength = 12;  // characters, normalised
inline constexpr char kCrockfordAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// makeActivationCode draws a new code from the operating system's random
// source and writes its shown form (XXXX-XXXX-XXXX) into |shown|. False when
// the random source fails.
bool makeActivationCode(std::string& shown);

// normaliseActivationCode reads a code as a person may type it: upper or
// lower case, with hyphens or spaces anywhere, I and L for 1, O for 0. It
// writes the 12 characters the key is derived from into |normalised|; false
// (and nothing) for anything else.
bool normaliseActivationCode(std::string_view typed, std::string& normalised);

}  // namespace quorvin::enrol
