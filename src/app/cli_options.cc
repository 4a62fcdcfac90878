#include "app/cli_options.h"

#include <cstddef>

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
  return CLIOptions(rest[0], std::move(inputPath), std::move(localeIdentifier));
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the well-formed sequence that `lead` starts, and the range
// its second byte must lie in; 0 for a byte that starts none.
struct LeadInfo {
  int length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

LeadInfo leadInfo(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const LeadInfo info = leadInfo(lead);
    if (info.length == 1) {
      out.push_back(bytes[i]);
      ++i;
      continue;
    }
    if (info.length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a sequence cut short is one
    // maximal ill-formed subsequence.
    std::size_t taken = 1;
    while (taken < static_cast<std::size_t>(info.length) &&
           i + taken < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + taken]);
      const unsigned char low = taken == 1 ? info.secondLow : 0x80;
      const unsigned char high = taken == 1 ? info.secondHigh : 0xBF;
      if (b < low || b > high) break;
      ++taken;
    }
    if (taken == static_cast<std::size_t>(info.length)) {
      out.append(bytes.substr(i, taken));
    } else {
      out.append(kReplacement);
    }
    i += taken;
  }
  return out;
}

std::vector<std::string> argumentVector(int argc, char** argv) {
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    args.push_back(toValidUtf8(argv[i]));
  }
  return args;
}

}  // namespace orvo
