// The parsed command line.
#ifndef ORVO_APP_CLI_OPTIONS_H_
#define ORVO_APP_CLI_OPTIONS_H_

#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "output/utf8.h"

namespace orvo {

class CLIOptions {
 public:
  CLIOptions(std::string command, std::optional<std::string> inputPath,
             std::optional<std::string> localeIdentifier)
      : command_(std::move(command)),
        inputPath_(std::move(inputPath)),
        localeIdentifier_(std::move(localeIdentifier)) {}

  const std::string& command() const { return command_; }
  const std::optional<std::string>& inputPath() const { return inputPath_; }
  const std::optional<std::string>& localeIdentifier() const {
    return localeIdentifier_;
  }

 private:
  std::string command_;
  std::optional<std::string> inputPath_;
  std::optional<std::string> localeIdentifier_;
};

// Parses the argument vector (element 0 is the program path; the vector may
// be empty). Never fails. The command word and the locale are repaired to
// valid UTF-8 (toValidUtf8); the input path keeps the caller's bytes, for
// opening exactly the file named (a record that shows it gets the repaired
// text from the writer).
CLIOptions parseArgs(const std::vector<std::string>& argv);

// The process's arguments, byte for byte.
std::vector<std::string> argumentVector(int argc, char** argv);

}  // namespace orvo

#endif  // ORVO_APP_CLI_OPTIONS_H_
