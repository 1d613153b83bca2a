// Loads the record key setting and the processor tier cap as the library does
// inside a host program, and says on one line what it found:
//   secure=0|1 key=chosen|other|none tier=capped|full|same
// "chosen" means the key is the test's own (kChosenKeyHex): the caller's
// settings picked it. Run by secure_exec_test as a setuid copy.
#include <sys/auxv.h>

#include <cstdio>
#include <cstring>

#include "src/api/record_key.h"
#include "src/primitives/cpu_features.h"
#include "src/primitives/secure.h"

namespace {

constexpr char kChosenKeyHex[] = "101BF85BEB36A622B55654C05667A8FE";

}  // namespace

int main() {
  using namespace quorvin;
  RecordKey loaded{}, chosen{};
  const bool found = loadRecordKeySetting(loaded) == KeyStatus::kLoaded;
  parseRecordKey(kChosenKeyHex, sizeof kChosenKeyHex - 1, chosen);
  const char* key = !found ? "none"
                    : constantTimeEqual(&loaded, &chosen, sizeof loaded) ? "chosen"
                                                                          : "other";
  const CpuFeatures usable = usableCpuFeatures();
  const CpuFeatures probed = probeCpuFeatures();
  const CpuFeatures portable = cpuFeaturesUpTo(probed, CpuTier::kPortable);
  const char* tier = std::memcmp(&probed, &portable, sizeof probed) == 0 ? "same"
                     : std::memcmp(&usable, &probed, sizeof usable) == 0 ? "full"
                                                                         : "capped";
  secureWipe(&loaded, sizeof loaded);
  std::printf("secure=%lu key=%s tier=%s\n", getauxval(AT_SECURE), key, tier);
  return 0;
}
