// The libFuzzer entry of one target; QUORVIN_FUZZ_RUN names its function.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  quorvin::fuzz::QUORVIN_FUZZ_RUN(data, size);
  return 0;
}
