// quorvin-serve: the service program that `quorvin serve` hands over to; the
// whole tool, with serve run here. It verifies standard OATH tokens beside
// Quorvin's: their codes need libcrypto, which the service loads already.
#include "oath/oath_token_kind.h"
#include "tools/cli/context.h"

int main(int argc, char** argv) {
  quorvin::oath::useOathTokenKind();
  return quorvin::tool::runToolMain(argc, argv, quorvin::tool::runServeHere);
}
