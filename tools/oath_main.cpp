// quorvin-oath: the program that quorvin hands the commands on standard OATH
// tokens over to (issue and enrol --kind totp|hotp, code of such a token,
// import --format of another system's file); the whole tool, with those run
// here. It alone, with the service, links the OATH codes' libcrypto, and it
// alone the importers' libxml2 and liburiparser.
#include "oath/oath_token_kind.h"
#include "tools/cli/context.h"
#include "tools/enrol/qr_caption.h"

int main(int argc, char** argv) {
  quorvin::oath::useOathTokenKind();
  const int status = quorvin::tool::runToolMain(argc, argv, quorvin::tool::handOverToService,
                                                 quorvin::tool::runOathHere, quorvin::tool::runOathHere);
  quorvin::enrol::releaseCaptionFonts();
  return status;
}
