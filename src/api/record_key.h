// The record key setting: 32 hexadecimal digits, taken from the file named by
// QUORVIN_RECORD_KEY_FILE if that is set, else from the environment variable
// QUORVIN_RECORD_KEY, else from the file /etc/quorvin/record.key. White space
// around the digits is ignored. A key file must be a regular file that others
// can neither read nor write.
#pragma once

#include <cstddef>

#include "record/record_cipher.h"

namespace quorvin {

inline constexpr std::size_t kRecordKeyHexDigits = 32;
inline constexpr char kRecordKeyFileVariable[] = "QUORVIN_RECORD_KEY_FILE";
inline constexpr char kRecordKeyVariable[] = "QUORVIN_RECORD_KEY";
inline constexpr char kDefaultRecordKeyFile[] = "/etc/quorvin/record.key";

enum class KeyStatus {
  kLoaded,
  kMissing,    // no setting, or the file does not exist
  kMalformed,  // not exactly 32 hexadecimal digits
  kUnsafe,     // not a regular file, or open to other users
  kUnreadable  // the file exists but could not be read
};

// parseRecordKey decodes |length| characters of |text| (32 hexadecimal digits,
// white space around them allowed) into |key|. On failure |key| is all zero.
KeyStatus parseRecordKey(const char* text, std::size_t length, RecordKey& key);

// readRecordKeyFile reads and parses the key file at |path|.
KeyStatus readRecordKeyFile(const char* path, RecordKey& key);

// loadRecordKeySetting finds the setting as described above and parses it.
KeyStatus loadRecordKeySetting(RecordKey& key);

// keyStatusText describes |status| for an operator; it never holds key material.
const char* keyStatusText(KeyStatus status);

}  // namespace quorvin
