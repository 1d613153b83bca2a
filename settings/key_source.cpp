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
const char kPreviousKeyFileOption[] = "--previous-key-file";

bool missing(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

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
  if (missing(kDefaultRecordKeyFile)) {
    error = std::string("no record key is configured: set ") + kRecordKeyFileVariable + " or " +
            kRecordKeyVariable + ", give --key-file, or create " + kDefaultRecordKeyFile;
    return false;
  }
  return loadKeyFile(kDefaultRecordKeyFile, "the default key file", key, error);
}

KeyFiles keyFilesOf(const std::string& keyFile, const std::string& previousKeyFile) {
  KeyFiles files;
  // loadKey's order.
  if (!keyFile.empty()) {
    files.current = keyFile;
  } else if (const char* path = settingValue(Setting::kRecordKeyFile); path != nullptr) {
    files.current = path;
  } else if (settingValue(Setting::kRecordKey) == nullptr) {
    files.current = kDefaultRecordKeyFile;
  }
  if (!previousKeyFile.empty()) {
    files.previous = previousKeyFile;
  } else if (const char* path = settingValue(Setting::kPreviousRecordKeyFile); path != nullptr) {
    files.previous = path;
  }
  return files;
}

LoadedKeys::~LoadedKeys() {
  secureWipe(&current, sizeof current);
  secureWipe(&previous, sizeof previous);
}

bool loadKeyRing(const std::string& keyFile, const std::string& previousKeyFile, LoadedKeys& keys,
                 std::string& error) {
  keys.hasPrevious = false;
  secureWipe(&keys.previous, sizeof keys.previous);
  if (!loadKey(keyFile, keys.current, error)) return false;
  const std::string path = keyFilesOf(keyFile, previousKeyFile).previous;
  if (path.empty() || missing(path)) return true;
  const std::string setting =
      previousKeyFile.empty() ? settingName(Setting::kPreviousRecordKeyFile) : kPreviousKeyFileOption;
  if (!loadKeyFile(path, setting, keys.previous, error)) {
    error = "previous " + error;
    secureWipe(&keys.current, sizeof keys.current);
    return false;
  }
  keys.hasPrevious = !constantTimeEqual(&keys.current, &keys.previous, sizeof keys.current);
  return true;
}

}  // namespace quorvin::settings
