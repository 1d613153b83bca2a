// Backup codes: a user's one-time codes for a login without its device.
// Twelve characters of an alphabet without look-alikes (no 0, O, 1, I, L:
// 31 symbols, 59 bits a code), shown in three groups of four; typed with or
// without the hyphens or spaces, in either case. The store keeps only a
// keyed digest of each (HMAC-SHA-256 under a key derived from the record
// key, with the user's name), in the user's bound row (user_row.h): the
// codes carry enough entropy that no slow hash is wanted, and a login
// checks a typed code with one HMAC whatever the number of codes left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/record/record_cipher.h"

namespace quorvin::store {

inline constexpr char kBackupCodeAlphabet[] = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t kBackupCodeSymbols = sizeof kBackupCodeAlphabet - 1;
inline constexpr std::size_t kBackupCodeLength = 12;
inline constexpr int kBackupCodesByDefault = 10;
inline constexpr int kMostBackupCodes = 20;

// backupCodeFrom turns 12 symbol indices below kBackupCodeSymbols into the
// code as shown: XXXX-XXXX-XXXX.
std::string backupCodeFrom(const uint8_t symbols[kBackupCodeLength]);

// normaliseBackupCode reads what a holder typed: the code's twelve symbols,
// in either case, with any hyphens and spaces; false for anything else.
bool normaliseBackupCode(std::string_view typed, std::string& code);

// A scratch code imported from another system (a google-authenticator
// file's): 8 digits, typed as they are, after the user's PIN as an 8-digit
// passcode is. Kept as a backup code is, its digest made of its digits: no
// backup code has 8 symbols, so the two never meet.
inline constexpr std::size_t kScratchCodeDigits = 8;
bool isScratchCode(std::string_view code);

// backupCodeDigest is the keyed digest the store keeps of |user|'s |code|
// (normalised), as lowercase hexadecimal.
std::string backupCodeDigest(const RecordKey& key, const std::string& user,
                             const std::string& code);

// makeBackupCodes draws |count| fresh codes for |user| from the operating
// system's random source, each symbol as likely as any other and no code of
// digits alone (it could read as a PIN and a passcode at a prompt that takes
// both), and writes them as shown into |codes| and their digests into
// |digests|. False (both empty) when the random source failed. Whoever
// holds |codes| wipes them once they are handed over.
bool makeBackupCodes(const RecordKey& key, const std::string& user, int count,
                     std::vector<std::string>& codes, std::vector<std::string>& digests);

// wipeCodes wipes and empties |codes|.
void wipeCodes(std::vector<std::string>& codes);

}  // namespace quorvin::store
