#include "src/api/record_key.h"

#include <cstdlib>
#include <cstring>

#include "src/primitives/bigendian.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"

namespace quorvin {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

KeyStatus parseRecordKey(const char* text, std::size_t length, RecordKey& key) {
  key = RecordKey{};
  std::size_t begin = 0, end = length;
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  if (end - begin != kRecordKeyHexDigits || !isHexDigits(text + begin, kRecordKeyHexDigits))
    return KeyStatus::kMalformed;

  char digits[kRecordKeyHexDigits + 1];
  uint8_t bytes[kRecordKeyHexDigits / 2];
  std::memcpy(digits, text + begin, kRecordKeyHexDigits);
  digits[kRecordKeyHexDigits] = '\0';
  int32_t count;
  hexDecode(bytes, digits, &count);
  for (int i = 0; i < 4; ++i) key.words[i] = getU32BE(bytes, 4 * i);
  secureWipe(digits, sizeof digits);
  secureWipe(bytes, sizeof bytes);
  return KeyStatus::kLoaded;
}

KeyStatus readRecordKeyFile(const char* path, RecordKey& key, PrivateFileStatus* fileStatus) {
  key = RecordKey{};
  char text[kRecordKeyFileLimit];
  std::size_t length = 0;
  const PrivateFileStatus read = readPrivateFile(path, text, sizeof text, length);
  if (fileStatus != nullptr) *fileStatus = read;
  KeyStatus status = KeyStatus::kUnsafe;
  switch (read) {
    case PrivateFileStatus::kRead: status = parseRecordKey(text, length, key); break;
    case PrivateFileStatus::kMissing: status = KeyStatus::kMissing; break;
    case PrivateFileStatus::kTooLarge: status = KeyStatus::kMalformed; break;
    case PrivateFileStatus::kUnreadable: status = KeyStatus::kUnreadable; break;
    default: break;
  }
  secureWipe(text, sizeof text);
  return status;
}

KeyStatus loadRecordKeySetting(RecordKey& key) {
  key = RecordKey{};
  if (const char* path = secure_getenv(kRecordKeyFileVariable); path != nullptr)
    return readRecordKeyFile(path, key);
  if (const char* text = secure_getenv(kRecordKeyVariable); text != nullptr)
    return parseRecordKey(text, std::strlen(text), key);
  return readRecordKeyFile(kDefaultRecordKeyFile, key);
}

const char* keyStatusText(KeyStatus status) {
  switch (status) {
    case KeyStatus::kLoaded: return "record key loaded";
    case KeyStatus::kMissing: return "no record key is configured";
    case KeyStatus::kMalformed: return "the record key is not exactly 32 hexadecimal digits";
    case KeyStatus::kUnsafe:
      return "the record key file is not private (a symbolic link, not a regular file, open to "
             "others, another user's, or in a folder others can write)";
    case KeyStatus::kUnreadable: return "the record key file cannot be read";
  }
  return "unknown record key status";
}

}  // namespace quorvin
