// Runs a fuzz target over every file of its corpus without libFuzzer, so the
// corpus is replayed by any compiler and under valgrind, and checks that the
// corpus reaches each result code it is meant to reach.
//
//   quorvin_fuzz_replay TARGET DIRECTORY CODE...
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "fuzz_support.h"

int main(int argc, char** argv) {
  const quorvin::fuzz::TargetRun run = argc < 4 ? nullptr : quorvin::fuzz::runOfTarget(argv[1]);
  if (run == nullptr) {
    std::fprintf(stderr, "usage: %s exports|open_record|sealed_verify|service_request DIRECTORY CODE...\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2]))
    if (entry.is_regular_file()) files.push_back(entry.path());

  std::map<int, int> seen;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++seen[run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())];
  }

  std::printf("%s: %zu inputs\n", argv[1], files.size());
  for (const auto& [code, count] : seen) std::printf("  result %d: %d\n", code, count);
  int missing = 0;
  for (int i = 3; i < argc; ++i) {
    const int code = std::atoi(argv[i]);
    if (seen.count(code) == 0) {
      std::printf("  no input reaches result %d\n", code);
      ++missing;
    }
  }
  return missing == 0 ? 0 : 1;
}
