// What the store's benchmarks share: a fixed key, clock and seed pattern, and
// a scratch SQLite store of tokens that all hold one record sealed under that
// key, removed with its folder when the benchmark ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/record/record_envelope.h"
#include "store/store.h"

namespace quorvin::bench {

// A fixed time in the operating range (2027), a fixed key.
inline constexpr int64_t kClockSeconds = int64_t{29950000} * 60;
inline constexpr RecordKey kKey{{0x101BF85B, 0xEB36A622, 0xB55654C0, 0x5667A8FE}};

// The record plaintext every scratch token shares: its seed is a fixed
// byte pattern.
void fillScratchPlaintext(uint8_t plaintext[kRecordPlaintextSize]);

struct ScratchStore {
  std::string dir;
  std::string path;
  store::Store store;
  ScratchStore() = default;
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;
  ~ScratchStore();
};

// openScratchStore makes a fresh store in a new folder and inserts the
// entries |tokens| makes of the shared record (its text and state).
bool openScratchStore(
    ScratchStore& scratch,
    const std::function<std::vector<store::TokenEntry>(const char* text,
                                                       const store::TokenState& state)>& tokens);

}  // namespace quorvin::bench
