// A C++ program built against the installed library through find_package.
// Usage: consumer RECORD PASSCODE. Resynchronises with the passcode (accepted),
// then logs in with it against the returned record text (replay, rejected).
#include <quorvin.h>

#include <array>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer RECORD PASSCODE\n");
    return 2;
  }
  static_assert(noexcept(Quorvin_athn(nullptr, nullptr, nullptr, 0, 0, 0)));
  if (Quorvin_SysInit() != 1) return 1;

  std::array<char, QUORVIN_RECORD_TEXT_SIZE> synced{};
  int code = Quorvin_sync(argv[1], argv[2], synced.data(), static_cast<int>(synced.size()), 0, 0);
  if (code != QUORVIN_SYNC_ACCEPTED) {
    std::fprintf(stderr, "consumer: resync gave %d, expected %d\n", code, QUORVIN_SYNC_ACCEPTED);
    return 1;
  }
  const std::string record(synced.data());
  if (record.size() != QUORVIN_RECORD_TEXT_LENGTH) return 1;

  std::array<char, QUORVIN_RECORD_TEXT_SIZE> replayed{};
  code = Quorvin_athn(record.c_str(), argv[2], replayed.data(), static_cast<int>(replayed.size()),
                      0, 0);
  if (code != QUORVIN_ATHN_REJECTED) {
    std::fprintf(stderr, "consumer: replay gave %d, expected %d\n", code, QUORVIN_ATHN_REJECTED);
    return 1;
  }
  Quorvin_SysClose();
  std::printf("c++ consumer: resync accepted, replay rejected\n");
  return 0;
}
