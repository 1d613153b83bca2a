// The four entry points and the process-wide record key, the library's only
// state. Verifications copy the key under a lock, so a later Quorvin_SysInit
// never shows them a half-written key.
#include <mutex>

#include "api/record_key.h"
#include "api/verification_frame.h"
#include "primitives/secure.h"
#include "quorvin.h"

namespace quorvin {
namespace {

struct LoadedKey {
  RecordKey key;
  bool loaded;
};

std::mutex keyMutex;
LoadedKey loadedKey{};

LoadedKey currentKey() {
  std::lock_guard<std::mutex> lock(keyMutex);
  return loadedKey;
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
  {
    std::lock_guard<std::mutex> lock(quorvin::keyMutex);
    quorvin::loadedKey = fresh;
  }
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
