// Fuzz target: the command line and the dispatch behind it.
//
// The input is a NUL-separated argument vector (argument 0 being the
// program path), followed at its end by two bytes that choose the world the
// command runs in: the OS version, whether recognition is available,
// whether the input path exists, the engine's locale lists and equivalence
// answers, the user's preferred languages, the asset status and what the
// media reader says of the file. Every world keeps the command from doing
// real work: the media reader fails to open the file, so no analysis starts
// and no thread outlives the call.
//
// Checked: toValidUtf8 yields valid UTF-8 and leaves valid text as it is;
// parseArgs follows the command-line rules; the app returns 0, 1 or 2 to
// match what it wrote; every line it wrote is one JSON object ending in one
// line feed; the records form the sequence the protocol allows (one check
// record, or status records followed by exactly one error record).
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/cli_options.h"
#include "fuzz_support.h"
#include "output/error_codes.h"
#include "output/json_writer.h"
#include "scripted/scripted_services.h"

namespace orvo::fuzz {
namespace {

struct ExpectedOptions {
  std::string command;
  std::optional<std::string> inputPath;
  std::optional<std::string> localeIdentifier;
};

// The command-line rules, written out independently of parseArgs.
ExpectedOptions expectedOptions(const std::vector<std::string>& argv) {
  ExpectedOptions e{"check", std::nullopt, std::nullopt};
  if (argv.size() < 2) return e;
  e.command = argv[1];
  for (std::size_t i = 2; i < argv.size();) {
    const std::string& word = argv[i];
    const bool input = word == "--input" || word == "-i";
    const bool locale = word == "--locale" || word == "-l";
    if ((input || locale) && i + 1 < argv.size()) {
      (input ? e.inputPath : e.localeIdentifier) = argv[i + 1];
      i += 2;
    } else {
      ++i;
    }
  }
  return e;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    out += a;
    out.push_back('|');
  }
  return out;
}

scripted::Script worldFor(std::uint16_t bits, const std::vector<std::string>& argv,
                          const std::optional<std::string>& inputPath,
                          std::optional<double> containerDuration) {
  const std::string last = argv.empty() ? std::string() : argv.back();
  scripted::Script script;
  if (bits & 0x001) script.platform.osVersion = OsVersion{25, 4, 0};
  script.engine.available = (bits & 0x002) == 0;
  script.platform.existingPaths = std::vector<std::string>{};
  if ((bits & 0x004) && inputPath) script.platform.existingPaths->push_back(*inputPath);
  switch ((bits >> 3) & 3) {
    case 0: break;
    case 1: script.engine.supportedLocales = {"en_US", "zh_CN"}; break;
    case 2: script.engine.supportedLocales = {"zh-Hans-CN"}; break;
    case 3: script.engine.supportedLocales = {last}; break;
  }
  if (bits & 0x020) script.engine.installedLocales = {"en_US"};
  if (bits & 0x040) script.engine.equivalents["zh-CN"] = last;
  if (bits & 0x080) script.platform.preferredLanguages = {last, "fr_FR"};
  script.engine.assetStatus =
      (bits & 0x100) ? AssetStatus::kUnsupported : AssetStatus::kInstalled;
  script.media.openError = scripted::ScriptedError{
      (bits & 0x200) ? last : std::string("文件头已损坏"), {}, 0};
  script.media.containerDuration = containerDuration;
  return script;
}

void checkArgs(const std::vector<std::string>& raw, std::uint16_t bits,
               std::optional<double> containerDuration) {
  std::vector<std::string> argv;
  for (const std::string& a : raw) {
    std::string valid = toValidUtf8(a);
    ORVO_FUZZ_CHECK(isValidUtf8(valid), a);
    if (isValidUtf8(a)) ORVO_FUZZ_CHECK(valid == a, a);
    ORVO_FUZZ_CHECK(toValidUtf8(valid) == valid, a);
    argv.push_back(std::move(valid));
  }
  const std::string shown = joined(argv);

  const CLIOptions options = parseArgs(argv);
  const ExpectedOptions want = expectedOptions(argv);
  ORVO_FUZZ_CHECK(options.command() == want.command, shown);
  ORVO_FUZZ_CHECK(options.inputPath() == want.inputPath, shown);
  ORVO_FUZZ_CHECK(options.localeIdentifier() == want.localeIdentifier, shown);

  scripted::ScriptedServices world(
      worldFor(bits, argv, want.inputPath, containerDuration));
  StringLineSink sink;
  JsonLineWriter writer(&sink);
  const int status = static_cast<int>(
      OrvoSpeechTranscriberApp::main(argv, world.services(), writer));
  ORVO_FUZZ_CHECK(status == 0 || status == 1 || status == 2, shown);

  const std::string text = sink.text();
  ORVO_FUZZ_CHECK(!text.empty() && text.back() == '\n', shown + text);
  std::vector<nlohmann::json> records;
  for (const std::string& line : sink.lines()) {
    ORVO_FUZZ_CHECK(!line.empty(), shown + text);
    for (char c : line) {
      ORVO_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, shown + text);
    }
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    ORVO_FUZZ_CHECK(!record.is_discarded() && record.is_object(), line);
    records.push_back(std::move(record));
  }

  const bool oldOs = (bits & 0x001) != 0;
  if (want.command == "check") {
    ORVO_FUZZ_CHECK(records.size() == 1 && !records[0].contains("type"), shown + text);
    if (oldOs) {
      ORVO_FUZZ_CHECK(records[0].value("available", true) == false &&
                          records[0].value("reason", "") == errors::kRequiresMacos26,
                      shown + text);
    }
    ORVO_FUZZ_CHECK(status == 0, shown + text);
    return;
  }

  // Every other command ends with exactly one error record, the last line.
  const nlohmann::json& last = records.back();
  ORVO_FUZZ_CHECK(last.value("type", "") == "error", shown + text);
  ORVO_FUZZ_CHECK(last.size() == 3 && last["code"].is_string() &&
                      last["message"].is_string(),
                  shown + text);
  const std::string code = last["code"];
  const std::string message = last["message"];
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    ORVO_FUZZ_CHECK(records[i].value("type", "") == "status", shown + text);
  }
  auto stages = [&] {
    std::string out;
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      out += records[i].value("stage", "?");
      out.push_back(',');
    }
    return out;
  }();

  if (oldOs) {
    ORVO_FUZZ_CHECK(code == errors::kRequiresMacos26 && records.size() == 1, shown + text);
    ORVO_FUZZ_CHECK(status == 1, shown + text);
    return;
  }
  if (want.command != "transcribe") {
    ORVO_FUZZ_CHECK(code == errors::kUnknownCommand && records.size() == 1, shown + text);
    ORVO_FUZZ_CHECK(message == std::string(errors::kUnknownCommandPrefix) + want.command,
                    shown + text);
    ORVO_FUZZ_CHECK(status == 2, shown + text);
    return;
  }
  if (!want.inputPath || want.inputPath->empty()) {
    ORVO_FUZZ_CHECK(code == errors::kMissingInput && records.size() == 1, shown + text);
    ORVO_FUZZ_CHECK(status == 2, shown + text);
    return;
  }
  ORVO_FUZZ_CHECK(status == 1, shown + text);
  if (code == errors::kUnavailable || code == errors::kFileNotFound ||
      code == errors::kUnsupportedLocale) {
    ORVO_FUZZ_CHECK(records.size() == 1, shown + text);
  } else if (code == errors::kAssetInstallFailed) {
    ORVO_FUZZ_CHECK(stages == "preparing,", shown + text);
  } else {
    ORVO_FUZZ_CHECK(code == errors::kTranscriptionFailed, shown + text);
    ORVO_FUZZ_CHECK(stages == "preparing,transcribing,", shown + text);
  }
}

}  // namespace
}  // namespace orvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto bits = in.ConsumeIntegral<std::uint16_t>();
  std::optional<double> containerDuration;
  if (bits & 0x400) {
    const auto raw = in.ConsumeIntegral<std::uint64_t>();
    double d;
    std::memcpy(&d, &raw, sizeof d);
    containerDuration = d;
  }
  const std::string rest = in.ConsumeRemainingBytesAsString();
  orvo::fuzz::checkArgs(orvo::fuzz::splitAtNul(rest), bits, containerDuration);
  return 0;
}
