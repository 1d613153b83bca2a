// Loads the shared library, initialises it, verifies and unloads it, again
// and again. Built with LeakSanitizer (or run under valgrind), the process
// ends with a leak report if any round leaves memory behind.
//
//   quorvin_dlopen_loop LIBRARY ROUNDS
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>

#include "src/api/record_key.h"
#include "quorvin.h"
#include "src/record/record_envelope.h"

namespace {

constexpr char kKeyHex[] = "D4C3B2A1F0E9D8C7B6A5948372615049";

using Init = int (*)();
using Close = void (*)();
using Verify = int (*)(const char*, const char*, char*, int, int, int);

bool fail(const char* what, int round) {
  std::fprintf(stderr, "round %d: %s\n", round, what);
  return false;
}

bool oneRound(const char* library, const char* text, const char* otherText, int round) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(dlerror(), round);
  const auto init = reinterpret_cast<Init>(dlsym(handle, "Quorvin_SysInit"));
  const auto close = reinterpret_cast<Close>(dlsym(handle, "Quorvin_SysClose"));
  const auto athn = reinterpret_cast<Verify>(dlsym(handle, "Quorvin_athn"));
  const auto sync = reinterpret_cast<Verify>(dlsym(handle, "Quorvin_sync"));
  if (init == nullptr || close == nullptr || athn == nullptr || sync == nullptr)
    return fail("an entry point is missing", round);

  char out[quorvin::kRecordTextSize];
  bool ok = init() == 1;
  ok = ok && athn(text, "00000000", out, sizeof out, 0, 0) == QUORVIN_ATHN_REJECTED;
  ok = ok && std::strlen(out) == quorvin::kRecordTextLength;
  ok = ok && sync(text, "0123456789abcdef0123456789abcdef", out, 408, 1, 0) == QUORVIN_ERR_BAD_ARGUMENT;
  ok = ok && sync(text, "12345678", out, sizeof out, 0, 5) == QUORVIN_SYNC_REJECTED;
  ok = ok && athn(otherText, "12345678", out, sizeof out, 0, 0) == QUORVIN_ERR_RECORD_DAMAGED;
  close();
  if (!ok) {
    dlclose(handle);
    return fail("a verification gave the wrong result", round);
  }
  if (dlclose(handle) != 0) return fail(dlerror(), round);
  // The library really goes away, so the next round loads it afresh.
  if (void* still = dlopen(library, RTLD_NOW | RTLD_NOLOAD); still != nullptr) {
    dlclose(still);
    return fail("the library stayed loaded after dlclose", round);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY ROUNDS\n", argv[0]);
    return 2;
  }
  setenv("QUORVIN_RECORD_KEY", kKeyHex, 1);
  unsetenv("QUORVIN_RECORD_KEY_FILE");
  // Sealed under the key the library loads from that setting.
  quorvin::RecordKey key{};
  if (quorvin::parseRecordKey(kKeyHex, sizeof kKeyHex - 1, key) != quorvin::KeyStatus::kLoaded) return 2;

  uint8_t plaintext[quorvin::kRecordPlaintextSize];
  for (std::size_t i = 0; i < sizeof plaintext; ++i) plaintext[i] = static_cast<uint8_t>(i * 7 + 1);
  char text[quorvin::kRecordTextSize];
  char otherText[quorvin::kRecordTextSize];
  quorvin::TokenRecord record = quorvin::readTokenRecord(plaintext);
  quorvin::sealRecord(key, 1700000000, plaintext, text, record);
  quorvin::RecordKey other = key;
  other.words[0] ^= 0x80;
  quorvin::sealRecord(other, 1700000000, plaintext, otherText, record);

  const int rounds = std::atoi(argv[2]);
  for (int round = 0; round < rounds; ++round)
    if (!oneRound(argv[1], text, otherText, round)) return 1;
  std::printf("%d rounds of load, initialise, verify, unload\n", rounds);
  return 0;
}
