// Where a program outside the library gets its record key: a named key file,
// else the record key setting the library itself reads, in the library's
// order (api/record_key.h) and under the same file rules.
#pragma once

#include <string>

#include "src/record/record_cipher.h"

namespace quorvin::settings {

// loadKey loads the record key from |keyFile| (named by |keyFileOption|, such
// as "--key-file", in messages), or from the record key setting when it is
// empty. On failure |error| names the setting, the file and why (missing, not
// private, not a regular file, malformed), without key material. A set but
// empty QUORVIN_RECORD_KEY_FILE is an error: it would hide QUORVIN_RECORD_KEY.
bool loadKey(const std::string& keyFile, RecordKey& key, std::string& error,
             const char* keyFileOption = "--key-file");

// loadKeyFile loads the record key from the file at |path|; |setting| names
// where the path came from, for the message.
bool loadKeyFile(const std::string& path, const std::string& setting, RecordKey& key,
                 std::string& error);

}  // namespace quorvin::settings
