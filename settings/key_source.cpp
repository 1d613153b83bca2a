#include "settings/key_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/api/record_key.h"
#include "src/primitives/secure.h"
#include "settings/environment.h"
#include "settings/private_file.h"

namespace quorvin::settings {
namespace {

const char kMalformed[] = "is not exactly 32 hexadecimal digits";

}  // namespace

bool loadKeyFile(const std::string& path, const std::string& setting, RecordKey& key,
                 std::string& error) {
  key = RecordKey{};
  std::string text;
  std::string why;
  if (!readPrivateFile(path, kRecordKeyFileLimit, text, why)) {
    error = "record key file " + why + " (" + setting + ")";
    return false;
  }
  const KeyStatus status = parseRecordKey(text.data(), text.size(), key);
  secureWipe(text.data(), text.size());
  if (status != KeyStatus::kLoaded) {
    error = "record key file " + path + " " + kMalformed + " (" + setting + ")";
    return false;
  }
  return true;
}

bool loadKey(const std::string& keyFile, RecordKey& key, std::string& error,
             const char* keyFileOption) {
  key = RecordKey{};
  if (!keyFile.empty()) return loadKeyFile(keyFile, keyFileOption, key, error);
  // The library's order, and its names.
  if (const char* path = settingValue(Setting::kRecordKeyFile); path != nullptr) {
    if (*path == '\0') {
      error = std::string(kRecordKeyFileVariable) + " is set but empty; unset it to use " +
              kRecordKeyVariable + " or " + kDefaultRecordKeyFile;
      return false;
    }
    return loadKeyFile(path, kRecordKeyFileVariable, key, error);
  }
  if (const char* text = settingValue(Setting::kRecordKey); text != nullptr) {
    if (parseRecordKey(text, std::strlen(text), key) == KeyStatus::kLoaded) return true;
    error = std::string("record key: ") + kRecordKeyVariable + " " + kMalformed;
    return false;
  }
  struct stat info;
  if (lstat(kDefaultRecordKeyFile, &info) != 0 && errno == ENOENT) {
    error = std::string("no record key is configured: set ") + kRecordKeyFileVariable + " or " +
            kRecordKeyVariable + ", give --key-file, or create " + kDefaultRecordKeyFile;
    return false;
  }
  return loadKeyFile(kDefaultRecordKeyFile, "the default key file", key, error);
}

}  // namespace quorvin::settings
