#include "api/record_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "primitives/bigendian.h"
#include "primitives/hex.h"
#include "primitives/secure.h"

namespace quorvin {

namespace {

// Room for the digits and generous white space; a longer file is not a key.
constexpr std::size_t kKeyFileLimit = 256;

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

KeyStatus readRecordKeyFile(const char* path, RecordKey& key) {
  key = RecordKey{};
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? KeyStatus::kMissing : KeyStatus::kUnreadable;

  struct stat info;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return KeyStatus::kUnreadable;
  }
  if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    close(fd);
    return KeyStatus::kUnsafe;
  }

  char text[kKeyFileLimit + 1];
  std::size_t length = 0;
  KeyStatus status = KeyStatus::kLoaded;
  for (;;) {
    const ssize_t n = read(fd, text + length, sizeof text - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = KeyStatus::kUnreadable;
      break;
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    if (length > kKeyFileLimit) {
      status = KeyStatus::kMalformed;
      break;
    }
  }
  close(fd);
  if (status == KeyStatus::kLoaded) status = parseRecordKey(text, length, key);
  secureWipe(text, sizeof text);
  return status;
}

KeyStatus loadRecordKeySetting(RecordKey& key) {
  key = RecordKey{};
  if (const char* path = std::getenv(kRecordKeyFileVariable); path != nullptr)
    return readRecordKeyFile(path, key);
  if (const char* text = std::getenv(kRecordKeyVariable); text != nullptr)
    return parseRecordKey(text, std::strlen(text), key);
  return readRecordKeyFile(kDefaultRecordKeyFile, key);
}

const char* keyStatusText(KeyStatus status) {
  switch (status) {
    case KeyStatus::kLoaded: return "record key loaded";
    case KeyStatus::kMissing: return "no record key is configured";
    case KeyStatus::kMalformed: return "the record key is not exactly 32 hexadecimal digits";
    case KeyStatus::kUnsafe: return "the record key file is not a regular file private to its owner";
    case KeyStatus::kUnreadable: return "the record key file cannot be read";
  }
  return "unknown record key status";
}

}  // namespace quorvin
