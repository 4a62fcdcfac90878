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
// be empty). Never fails. Every argument must already be valid UTF-8.
CLIOptions parseArgs(const std::vector<std::string>& argv);

// The process's arguments as valid UTF-8 texts.
std::vector<std::string> argumentVector(int argc, char** argv);

}  // namespace orvo

#endif  // ORVO_APP_CLI_OPTIONS_H_
