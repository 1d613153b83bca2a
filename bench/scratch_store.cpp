/*
 * Builds a throwaway token store in a fresh folder under /tmp, seals one fixed record into it
 * through the caller's entries, and tears both down in the destructor.
 */
#include "bench/scratch_store.h"

#include <stdlib.h>
#include <unistd.h>

namespace quorvin::bench {

void fillScratchPlaintext(uint8_t plaintext[kRecordPlaintextSize]) {
  for (std::size_t i = 0; i < kRecordPlaintextSize; ++i) plaintext[i] = 0;
  // The product is narrowed to eight bits, so the pattern wraps modulo 256 and is the same on
  // every run.
  for (std::size_t i = kSeedOffset; i < kSeedOffset + kRecordSeedSize; ++i)
    plaintext[i] = static_cast<uint8_t>(i * 29 + 3);
}

ScratchStore::~ScratchStore() {
  if (dir.empty()) return;
  store::closeStore(store);
  // rmdir removes only an empty folder, so the database and SQLite's two side files have to go
  // first.
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  rmdir(dir.c_str());
}

bool openScratchStore(
    ScratchStore& scratch,
    const std::function<std::vector<store::TokenEntry>(const char* text,
                                                       const store::TokenState& state)>& tokens) {
  char pattern[] = "/tmp/quorvin-store-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  // Set as soon as the folder exists, so the destructor also cleans up after a later step fails;
  // while dir is empty it does nothing.
  scratch.dir = pattern;
  scratch.path = scratch.dir + "/store.db";
  std::string error;
  if (!store::openStore(scratch.path, store::StoreAccess::kCreate, &kKey, scratch.store, error))
    return false;
  uint8_t plaintext[kRecordPlaintextSize];
  fillScratchPlaintext(plaintext);
  const TokenRecord record = readTokenRecord(plaintext);
  char text[kRecordTextSize];
  sealRecord(kKey, kClockSeconds, plaintext, text, record);
  std::size_t existing = 0;
  return store::insertTokens(scratch.store, kKey, tokens(text, store::initialState(record)),
                             existing, error) == store::StoreStatus::kOk;
}

}  // namespace quorvin::bench
