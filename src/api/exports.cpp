// The four entry points and the process-wide record key, the library's only
// state. Verifications copy the key under a lock, so a later Quorvin_SysInit
// never shows them a half-written key.
#include <pthread.h>

#include "src/api/record_key.h"
#include "src/api/verification_frame.h"
#include "src/primitives/secure.h"
#include "quorvin.h"

namespace quorvin {
namespace {

struct LoadedKey {
  RecordKey key;
  bool loaded;
};

pthread_mutex_t keyMutex = PTHREAD_MUTEX_INITIALIZER;
LoadedKey loadedKey{};

LoadedKey currentKey() {
  pthread_mutex_lock(&keyMutex);
  const LoadedKey copy = loadedKey;
  pthread_mutex_unlock(&keyMutex);
  return copy;
}

void storeKey(const LoadedKey& fresh) {
  pthread_mutex_lock(&keyMutex);
  secureWipe(&loadedKey, sizeof loadedKey);
  loadedKey = fresh;
  pthread_mutex_unlock(&keyMutex);
}

int verifyWithLoadedKey(ExportKind kind, const char* recordText, const char* passcode, char* out,
                        int outCapacity, int hashed, int window) {
  LoadedKey current = currentKey();
  const int result = verifyCall(kind, recordText, passcode, out, outCapacity, hashed, window,
                                current.loaded ? &current.key : nullptr, systemClock());
  secureWipe(&current, sizeof current);
  return result;
}

}  // namespace
}  // namespace quorvin

extern "C" {

QUORVIN_EXPORT int Quorvin_SysInit(void) noexcept {
  quorvin::LoadedKey fresh{};
  fresh.loaded = quorvin::loadRecordKeySetting(fresh.key) == quorvin::KeyStatus::kLoaded;
  quorvin::storeKey(fresh);
  quorvin::secureWipe(&fresh, sizeof fresh);
  return 1;
}

QUORVIN_EXPORT void Quorvin_SysClose(void) noexcept {}

QUORVIN_EXPORT int Quorvin_athn(const char* recordText, const char* passcode, char* out,
                                int outCapacity, int hashed, int window) noexcept {
  return quorvin::verifyWithLoadedKey(quorvin::ExportKind::kLogin, recordText, passcode, out,
                                      outCapacity, hashed, window);
}

QUORVIN_EXPORT int Quorvin_sync(const char* recordText, const char* passcode, char* out,
                                int outCapacity, int hashed, int window) noexcept {
  return quorvin::verifyWithLoadedKey(quorvin::ExportKind::kResync, recordText, passcode, out,
                                      outCapacity, hashed, window);
}

}  // extern "C"
