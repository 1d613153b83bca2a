// quorvin-serve: the service program that `quorvin serve` hands over to; the
// whole tool, with serve run here. It verifies standard OATH tokens beside
// Quorvin's: their codes need libcrypto, which the service loads already.
#include <sqlite3.h>

#include "oath/oath_token_kind.h"
#include "tools/cli/context.h"

int main(int argc, char** argv) {
  // SQLite's count of the memory it holds takes a process-wide mutex at every
  // allocation it makes, and the service's store workers share it; nothing
  // here reads the count. Set before SQLite is first used, as it must be.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  quorvin::oath::useOathTokenKind();
  return quorvin::tool::runToolMain(argc, argv, quorvin::tool::runServeHere);
}
