/* The public header compiles as C and the entry points link from C. */
#include "quorvin.h"

#include <string.h>

int main(void) {
  char out[QUORVIN_RECORD_TEXT_SIZE];
  int (*verify)(const char *, const char *, char *, int, int, int) = Quorvin_athn;
  Quorvin_SysInit();
  memset(out, 1, sizeof out);
  /* A short record text is a bad argument, whatever the key. */
  if (verify("short", "12345678", out, (int)sizeof out, 0, 0) != QUORVIN_ERR_BAD_ARGUMENT) return 1;
  if (out[0] != 0 || out[QUORVIN_RECORD_TEXT_LENGTH] != 0) return 1;
  Quorvin_SysClose();
  return Quorvin_sync(0, 0, 0, 0, 0, 0) == QUORVIN_ERR_BAD_ARGUMENT ? 0 : 1;
}
