#include "settings/key_source.h"

#include "api/record_key.h"

namespace quorvin::settings {

bool loadKey(const std::string& keyFile, RecordKey& key, std::string& error) {
  const KeyStatus status =
      keyFile.empty() ? loadRecordKeySetting(key) : readRecordKeyFile(keyFile.c_str(), key);
  if (status == KeyStatus::kLoaded) return true;
  error = std::string("record key: ") + keyStatusText(status);
  return false;
}

}  // namespace quorvin::settings
