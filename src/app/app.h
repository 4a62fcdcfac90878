// The tool's body: parse, version gate, dispatch.
#ifndef ORVO_APP_APP_H_
#define ORVO_APP_APP_H_

#include <string>
#include <vector>

#include "engine/services.h"
#include "output/exit_status.h"
#include "output/json_writer.h"

namespace orvo {

class OrvoSpeechTranscriberApp {
 public:
  // Runs one command for the argument vector and returns the status the
  // process must end with, at once. Writes every record through `out`.
  static ExitStatus main(const std::vector<std::string>& argv,
                         const Services& services, JsonLineWriter& out);
};

}  // namespace orvo

#endif  // ORVO_APP_APP_H_
