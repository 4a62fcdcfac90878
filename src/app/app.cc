/*
 * Picks one command and maps its outcome to an exit status. The version gate comes before the
 * dispatch, so when it fails even an unknown command gets the version error.
 */
#include "app/app.h"

#include "app/cli_options.h"
#include "check/check_command.h"
#include "engine/platform.h"
#include "output/error_codes.h"
#include "transcribe/transcribe_command.h"

namespace orvo {

ExitStatus OrvoSpeechTranscriberApp::main(const std::vector<std::string>& argv,
                                          const Services& services,
                                          JsonLineWriter& out) {
  const CLIOptions options = parseArgs(argv);

  if (!passesVersionGate(services.platform)) {
    // A failed gate is still a successful check: the caller gets a record, not an error.
    if (options.command() == "check") {
      out.emitJSON(preGateCheckRecord(services));
      return ExitStatus::kSuccess;
    }
    out.emitError(errors::kRequiresMacos26, errors::kRequiresMacos26Message);
    return ExitStatus::kFailure;
  }

  if (options.command() == "check") {
    handleCheck(services, out);
    return ExitStatus::kSuccess;
  }
  if (options.command() == "transcribe") {
    const std::optional<std::string>& input = options.inputPath();
    // An empty path counts as missing, and either case ends with the usage status before
    // handleTranscribe is called.
    if (!input || input->empty()) {
      out.emitError(errors::kMissingInput, errors::kMissingInputMessage);
      return ExitStatus::kUsage;
    }
    return handleTranscribe(services, out, *input, options.localeIdentifier());
  }
  out.emitError(errors::kUnknownCommand,
                std::string(errors::kUnknownCommandPrefix) + options.command());
  return ExitStatus::kUsage;
}

}  // namespace orvo
