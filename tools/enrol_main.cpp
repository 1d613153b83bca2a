// quorvin-enrol: the enrolment program that `quorvin enrol` hands over to;
// the whole tool, with enrol run here. It alone links libcrypto (the link's
// key derivation and cipher), libqrencode and libpng.
#include "oath/oath_token_kind.h"
#include "tools/cli/context.h"
#include "tools/enrol/qr_caption.h"

int main(int argc, char** argv) {
  // A pending OATH token is confirmed here too.
  quorvin::oath::useOathTokenKind();
  const int status = quorvin::tool::runToolMain(argc, argv, quorvin::tool::handOverToService,
                                                 quorvin::tool::runEnrolHere);
  quorvin::enrol::releaseCaptionFonts();
  return status;
}
