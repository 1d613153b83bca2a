// quorvin-serve: the service program that `quorvin serve` hands over to; the
// whole tool, with serve run here.
#include "tools/cli/context.h"

int main(int argc, char** argv) {
  return quorvin::tool::runToolMain(argc, argv, quorvin::tool::runServeHere);
}
