// Where a program outside the library gets its record key: a named key file,
// else the record key setting the library itself reads, in the library's
// order (api/record_key.h) and under the same file rules. While a rotation
// runs, the previous key comes beside it (--previous-key-file or
// QUORVIN_PREVIOUS_RECORD_KEY_FILE), under the same rules: the key ring of
// store/key_ring.h.
#pragma once

#include <string>

#include "src/record/record_cipher.h"
#include "store/key_ring.h"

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

// The files a key ring is read from: |current| is empty when the current key
// is the text of QUORVIN_RECORD_KEY, |previous| when no previous key file is
// named. A program that keeps the ring watches these files.
struct KeyFiles {
  std::string current;
  std::string previous;
};

// keyFilesOf resolves, from the options and the settings, the files
// loadKeyRing reads.
KeyFiles keyFilesOf(const std::string& keyFile, const std::string& previousKeyFile);

// A loaded key ring. The keys are wiped when it goes.
struct LoadedKeys {
  RecordKey current{};
  RecordKey previous{};
  bool hasPrevious = false;

  LoadedKeys() = default;
  LoadedKeys(const LoadedKeys&) = delete;
  LoadedKeys& operator=(const LoadedKeys&) = delete;
  ~LoadedKeys();
  store::KeyRing ring() const { return {&current, hasPrevious ? &previous : nullptr}; }
};

// loadKeyRing loads the current key as loadKey does and the previous key from
// |previousKeyFile| (--previous-key-file), else from the file that
// QUORVIN_PREVIOUS_RECORD_KEY_FILE names. A previous key file that does not
// exist means no rotation runs: the setting may stay in place between
// rotations, and removing the file drops the key. A previous key equal to the
// current one is no previous key. Any other fault of either file fails the
// whole load, with |error| as for loadKey.
bool loadKeyRing(const std::string& keyFile, const std::string& previousKeyFile, LoadedKeys& keys,
                 std::string& error);

}  // namespace quorvin::settings
