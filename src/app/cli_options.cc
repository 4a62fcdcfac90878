#include "app/cli_options.h"

#include <cstddef>

#include "output/utf8.h"

namespace orvo {

CLIOptions parseArgs(const std::vector<std::string>& argv) {
  if (argv.size() <= 1) return CLIOptions("check", std::nullopt, std::nullopt);
  const std::vector<std::string> rest(argv.begin() + 1, argv.end());
  const std::size_t n = rest.size();
  std::optional<std::string> inputPath;
  std::optional<std::string> localeIdentifier;
  std::size_t i = 1;
  while (i < n) {
    const std::string& word = rest[i];
    std::optional<std::string>* target = nullptr;
    if (word == "--input" || word == "-i") {
      target = &inputPath;
    } else if (word == "--locale" || word == "-l") {
      target = &localeIdentifier;
    }
    if (target != nullptr && i + 1 < n) {
      *target = rest[i + 1];
      i += 2;
    } else {
      i += 1;
    }
  }
  // The path stays as the caller's bytes: it is opened with them, and a
  // repaired form could name another file. Every other value is repaired
  // here, before it is compared or used.
  if (localeIdentifier) localeIdentifier = toValidUtf8(*localeIdentifier);
  return CLIOptions(toValidUtf8(rest[0]), std::move(inputPath), std::move(localeIdentifier));
}

std::vector<std::string> argumentVector(int argc, char** argv) {
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    args.emplace_back(argv[i]);
  }
  return args;
}

}  // namespace orvo
