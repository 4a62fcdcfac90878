// The `transcribe` command.
#ifndef ORVO_TRANSCRIBE_TRANSCRIBE_COMMAND_H_
#define ORVO_TRANSCRIBE_TRANSCRIBE_COMMAND_H_

#include <optional>
#include <string>

#include "engine/services.h"
#include "output/exit_status.h"
#include "output/json_writer.h"

namespace orvo {

// Transcribes the file at `inputPath`. Returns kSuccess after writing the
// done record; on failure writes one error record and returns kFailure, and
// the caller must end the process at once (threads this command started
// may still be running).
// REQUIRES: !inputPath.empty()
ExitStatus handleTranscribe(const Services& services, JsonLineWriter& out,
                            const std::string& inputPath,
                            const std::optional<std::string>& requestedLocale);

}  // namespace orvo

#endif  // ORVO_TRANSCRIBE_TRANSCRIBE_COMMAND_H_
