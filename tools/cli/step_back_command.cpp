// step-back: the help desk's way back for a token resynchronised forward
// whose phone clock was then put right (store/clock_fix.h).
#include <iostream>
#include <sstream>
#include <string_view>

#include "tools/cli/context.h"
#include "tools/cli/secret_input.h"
#include "store/clock_fix.h"

namespace quorvin::tool {
namespace {

constexpr std::size_t kPasscodeLineLimit = 256;

}  // namespace

int runStepBack(ToolContext& context, const Arguments& args) {
  const std::string& token = args.positional[0];
  std::string passcodes[2];
  std::string line;
  ScopedTextWipe wipeFirst(passcodes[0]);
  ScopedTextWipe wipeNext(passcodes[1]);
  ScopedTextWipe wipeLine(line);
  if (args.positional.size() == 3) {
    passcodes[0] = args.positional[1];
    passcodes[1] = args.positional[2];
  } else if (args.positional[1] == "-") {
    // "-" reads both from one line of standard input, out of other users'
    // sight: the form for scripts.
    if (std::string why;
        !readOneLine(std::cin, stdinIsTerminal(), kPasscodeLineLimit, line, why))
      return fail(context, "-: " + why);
    std::istringstream words(line);
    std::string extra;
    if (!(words >> passcodes[0] >> passcodes[1]) || (words >> extra)) {
      secureWipe(extra.data(), extra.size());
      return fail(context, "-: wants one line of two passcodes");
    }
  } else {
    return fail(context, "wants two passcodes: TOKEN PASSCODE NEXT-PASSCODE, or TOKEN -");
  }

  ThrottlePolicy policy;
  LoadedKeys keys;
  Store store;
  std::string error;
  if (!openToVerify(context, policy, keys, store, error)) return fail(context, error);
  StepBackReport report;
  switch (stepBack(store, keys.current, token, passcodes[0], passcodes[1], context.clock(), policy,
                   report, error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    case StoreStatus::kDamaged: return fail(context, damagedRowMessage(token));
    default: return fail(context, error);
  }
  switch (report.result) {
    case StepBackResult::kMoved:
      std::fprintf(context.out,
                   "moved back: drift %d, replay floor %lld (was %lld); steps %lld to %lld stay "
                   "spent\n",
                   report.driftAfter, static_cast<long long>(report.floorAfter),
                   static_cast<long long>(report.floorBefore),
                   static_cast<long long>(report.spentFrom),
                   static_cast<long long>(report.spentTo));
      return kExitOk;
    case StepBackResult::kRejected:
      std::fprintf(context.out, "rejected\n");
      return kExitRejected;
    case StepBackResult::kNoJump:
      std::fprintf(context.out,
                   "refused: no resynchronisation of %s to step back from (enrol --replace "
                   "gives a new seed)\n",
                   token.c_str());
      return kExitRefused;
    case StepBackResult::kRefused:
      std::fprintf(context.out, "refused: %s is disabled, pending or throttled\n", token.c_str());
      return kExitRefused;
    case StepBackResult::kNotForKind:
      // A kind this program does not link reads as unreadable: quorvin-oath
      // reads OATH tokens.
      if (std::string_view(report.kind) == "unreadable")
        std::fprintf(context.out,
                     "refused: %s is a token of a kind this program does not read (quorvin-oath "
                     "step-back reads OATH tokens)\n",
                     token.c_str());
      else
        std::fprintf(context.out,
                     "refused: %s is a token of kind %s with no clock to go back to (enrol "
                     "--replace gives a new secret)\n",
                     token.c_str(), report.kind);
      return kExitRefused;
    case StepBackResult::kDamaged:
    case StepBackResult::kNotFound: break;
  }
  return fail(context, damagedRowMessage(token));
}

}  // namespace quorvin::tool
