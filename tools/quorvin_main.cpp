// quorvin: the operator's command-line tool and token store. It links
// neither the HTTP server nor libsystemd: serve hands its command line over
// to the service program, so every other command starts lean.
#include "tools/cli/context.h"

int main(int argc, char** argv) {
  return quorvin::tool::runToolMain(argc, argv, quorvin::tool::handOverToService);
}
