// quorvin-enrol: the enrolment program that `quorvin enrol` hands over to;
// the whole tool, with enrol run here. It alone links libcrypto (the link's
// key derivation and cipher), libqrencode and libpng.
#include "tools/cli/context.h"

int main(int argc, char** argv) {
  return quorvin::tool::runToolMain(argc, argv, quorvin::tool::handOverToService,
                                    quorvin::tool::runEnrolHere);
}
