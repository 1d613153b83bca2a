// The record key setting: 32 hexadecimal digits, taken from the file named by
// QUORVIN_RECORD_KEY_FILE if that is set, else from the environment variable
// QUORVIN_RECORD_KEY, else from the file /etc/quorvin/record.key. White space
// around the digits is ignored. A key file must pass the rules of
// primitives/private_file.h: a regular file, not a symbolic link, that its
// group cannot write and others cannot touch, owned by the effective user or
// root, in a folder others cannot write. The settings are read with
// secure_getenv: a privileged host (a setuid program, a PAM stack under su)
// never lets its unprivileged caller choose the key.
#pragma once

#include <cstddef>

#include "src/primitives/private_file.h"
#include "src/record/record_cipher.h"

namespace quorvin {

inline constexpr std::size_t kRecordKeyHexDigits = 32;
// Room for the digits and generous white space; a longer file is not a key.
inline constexpr std::size_t kRecordKeyFileLimit = 256;
inline constexpr char kRecordKeyFileVariable[] = "QUORVIN_RECORD_KEY_FILE";
inline constexpr char kRecordKeyVariable[] = "QUORVIN_RECORD_KEY";
inline constexpr char kDefaultRecordKeyFile[] = "/etc/quorvin/record.key";

enum class KeyStatus {
  kLoaded,
  kMissing,    // no setting, or the file does not exist
  kMalformed,  // not exactly 32 hexadecimal digits
  kUnsafe,     // fails the private-file rules other than existing
  kUnreadable  // the file exists but could not be read
};

// parseRecordKey decodes |length| characters of |text| (32 hexadecimal digits,
// white space around them allowed) into |key|. On failure |key| is all zero.
KeyStatus parseRecordKey(const char* text, std::size_t length, RecordKey& key);

// readRecordKeyFile reads and parses the key file at |path|. When
// |fileStatus| is given it receives what reading the file found, for a
// message that says why.
KeyStatus readRecordKeyFile(const char* path, RecordKey& key,
                            PrivateFileStatus* fileStatus = nullptr);

// loadRecordKeySetting finds the setting as described above and parses it.
// An empty QUORVIN_RECORD_KEY_FILE names no file: the key is then missing; it
// never falls back to QUORVIN_RECORD_KEY.
KeyStatus loadRecordKeySetting(RecordKey& key);

// keyStatusText describes |status| for an operator; it never holds key material.
const char* keyStatusText(KeyStatus status);

}  // namespace quorvin
