// The `check` command.
#ifndef ORVO_CHECK_CHECK_COMMAND_H_
#define ORVO_CHECK_CHECK_COMMAND_H_

#include "engine/services.h"
#include "output/json_writer.h"

namespace orvo {

// Writes exactly one check record and returns. Never fails.
void handleCheck(const Services& services, JsonLineWriter& out);

// The check record of a system older than the backend's minimum version.
Record preGateCheckRecord(const Services& services);

}  // namespace orvo

#endif  // ORVO_CHECK_CHECK_COMMAND_H_
