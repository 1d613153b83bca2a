/* A C program built against the installed library through pkg-config.
 * Usage: consumer RECORD PASSCODE. Logs in with the passcode (accepted), then
 * replays it against the returned record text (rejected). */
#include <quorvin.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  char first[QUORVIN_RECORD_TEXT_SIZE];
  char second[QUORVIN_RECORD_TEXT_SIZE];
  int code;

  if (argc != 3) {
    fprintf(stderr, "usage: consumer RECORD PASSCODE\n");
    return 2;
  }
  if (Quorvin_SysInit() != 1) return 1;
  code = Quorvin_athn(argv[1], argv[2], first, (int)sizeof first, 0, 0);
  if (code != QUORVIN_ATHN_ACCEPTED) {
    fprintf(stderr, "consumer: login gave %d, expected %d\n", code, QUORVIN_ATHN_ACCEPTED);
    return 1;
  }
  if (strlen(first) != QUORVIN_RECORD_TEXT_LENGTH) return 1;
  code = Quorvin_athn(first, argv[2], second, (int)sizeof second, 0, 0);
  if (code != QUORVIN_ATHN_REJECTED) {
    fprintf(stderr, "consumer: replay gave %d, expected %d\n", code, QUORVIN_ATHN_REJECTED);
    return 1;
  }
  Quorvin_SysClose();
  printf("c consumer: accepted, replay rejected\n");
  return 0;
}
