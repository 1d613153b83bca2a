// The public header compiles as C++, with the entry points noexcept.
#include "quorvin.h"

static_assert(noexcept(Quorvin_SysInit()));
static_assert(QUORVIN_ATHN_REJECTED == 1008 && QUORVIN_SYNC_ACCEPTED == 2000);

int main() {
  char out[QUORVIN_RECORD_TEXT_SIZE];
  return Quorvin_athn("short", "12345678", out, sizeof out, 0, 0) == QUORVIN_ERR_BAD_ARGUMENT ? 0 : 1;
}
