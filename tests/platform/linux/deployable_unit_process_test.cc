// The deployable unit: the binary finds the files it loads at run time
// relative to its real path (symlinks resolved), beside it or in the
// installed library folder. A binary copied somewhere alone reports
// recognition unavailable in its check record and fails a transcription
// with `unavailable` before anything else; a symlink to the build's binary
// works like the binary itself.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "support/json_lines.h"
#include "support/process_runner.h"
#include "support/scoped_temp_dir.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kModuleFile[] = "orvo-speech-transcriber-media.so";
constexpr char kToolName[] = "orvo-speech-transcriber";

std::string moduleInBuild() { return buildDir() + "/" + kModuleFile; }

// Copies `from` to `to`, making the folders on the way; keeps permissions.
void copyInto(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void linkAt(const std::string& target, const std::string& link) {
  fs::create_directories(fs::path(link).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

ChildRun runAt(const TranscriberHome& home, const std::string& program,
               std::vector<std::string> args) {
  ChildOptions options = home.options(std::move(args));
  options.program = program;
  return runChild(options);
}

// The check record of the build's own binary in `home`, whose osVersion
// every other run must repeat.
json buildCheckRecord(const TranscriberHome& home) {
  const ChildRun run = home.run({"check"});
  const std::vector<json> lines = jsonObjectLines(run.stdoutText);
  EXPECT_EQ(lines.size(), 1u) << run;
  return lines.empty() ? json() : lines[0];
}

json unavailableRecord(const json& buildRecord) {
  return {{"available", false},
          {"reason", "speech_transcriber_unavailable"},
          {"engine", "vosk-pocketsphinx"},
          {"osVersion", buildRecord.value("osVersion", "")},
          {"supportedLocales", json::array()},
          {"installedLocales", json::array()},
          {"defaultLocale", nullptr}};
}

void expectCheckRecord(const ChildRun& run, const json& record) {
  EXPECT_EQ(run.exitCode, 0) << run;
  EXPECT_EQ(run.stderrText, "") << run;
  const std::vector<json> lines = jsonObjectLines(run.stdoutText);
  ASSERT_EQ(lines.size(), 1u) << run;
  EXPECT_EQ(lines[0], record) << run;
}

TEST(DeployableUnitProcessTest, TheBinaryAloneReportsRecognitionUnavailable) {
  TranscriberHome home;
  const json available = buildCheckRecord(home);
  ASSERT_EQ(available.value("available", false), true) << available;

  ScopedTempDir dir;
  const std::string alone = dir.path() + "/alone/" + kToolName;
  copyInto(productBinaryPath(), alone);
  // A module beside a symlink to the lone binary does not count: files are
  // looked for beside the binary's real path.
  // Nor does one in the library folder of the symlink's prefix.
  const std::string link = dir.path() + "/linked/bin/" + kToolName;
  linkAt(alone, link);
  copyInto(moduleInBuild(), dir.path() + "/linked/bin/" + kModuleFile);
  copyInto(moduleInBuild(), dir.path() + "/linked/lib/orvo-speech-transcriber/" + kModuleFile);
  const std::string input = dir.writeFile("input.wav", "any bytes");

  for (const std::string& program : {alone, link}) {
    SCOPED_TRACE(program);
    expectCheckRecord(runAt(home, program, {"check"}), unavailableRecord(available));
    expectCheckRecord(runAt(home, program, {}), unavailableRecord(available));

    // Tested first: before the input path and the locale.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"transcribe", "--input", input, "--locale", "en-US"},
          std::vector<std::string>{"transcribe", "--input", dir.file("missing.wav")}}) {
      const ChildRun run = runAt(home, program, args);
      EXPECT_EQ(run.exitCode, 1) << run;
      EXPECT_EQ(run.stderrText, "") << run;
      EXPECT_EQ(run.stdoutText,
                "{\"type\":\"error\",\"code\":\"unavailable\",\"message\":"
                "\"当前设备不支持 Apple 本地 SpeechAnalyzer 语音识别\"}\n")
          << run;
    }
  }
}

TEST(DeployableUnitProcessTest, TheModuleIsFoundBesideTheBinaryOrInTheLibraryFolder) {
  TranscriberHome home;
  const json available = buildCheckRecord(home);
  ASSERT_EQ(available.value("available", false), true) << available;

  ScopedTempDir dir;
  // A folder unpacked by hand: the binary and the module side by side.
  const std::string flat = dir.path() + "/flat/" + kToolName;
  copyInto(productBinaryPath(), flat);
  copyInto(moduleInBuild(), dir.path() + "/flat/" + kModuleFile);
  // An install prefix: bin/ and lib/orvo-speech-transcriber/.
  const std::string installed = dir.path() + "/prefix/bin/" + kToolName;
  copyInto(productBinaryPath(), installed);
  copyInto(moduleInBuild(), dir.path() + "/prefix/lib/orvo-speech-transcriber/" + kModuleFile);
  // A symlink to the installed binary from a folder of its own, as in
  // /usr/local/bin.
  const std::string linked = dir.path() + "/elsewhere/bin/" + kToolName;
  linkAt(installed, linked);

  for (const std::string& program : {flat, installed, linked}) {
    SCOPED_TRACE(program);
    expectCheckRecord(runAt(home, program, {"check"}), available);
  }
}

// Only existence is tested up front: a module that is there but does not
// load fails the transcription when audio is first read.
TEST(DeployableUnitProcessTest, AModuleThatDoesNotLoadFailsTheTranscription) {
  TranscriberHome home;
  const json available = buildCheckRecord(home);
  ScopedTempDir dir;
  const std::string program = dir.path() + "/" + kToolName;
  copyInto(productBinaryPath(), program);
  dir.writeFile(kModuleFile, "not a shared object\n");
  const std::string input = dir.writeFile("input.wav", "any bytes");

  expectCheckRecord(runAt(home, program, {"check"}), available);
  const ChildRun run = runAt(home, program, {"transcribe", "--input", input, "--locale", "en-US"});
  EXPECT_EQ(run.exitCode, 1) << run;
  EXPECT_EQ(run.stderrText, "") << run;
  const std::vector<json> records = jsonObjectLines(run.stdoutText);
  ASSERT_FALSE(records.empty()) << run;
  EXPECT_EQ(records.back().value("code", ""), "transcription_failed") << run;
  const std::string message = records.back().value("message", "");
  // The module's path as the binary sees its own folder: symlinks resolved.
  const std::string module = fs::canonical(dir.path()).string() + "/" + kModuleFile;
  EXPECT_EQ(message.rfind("本地转写失败：无法加载音频解码模块：" + module, 0), 0u) << message;
}

TEST(DeployableUnitProcessTest, ASymlinkToTheBuildBinaryTranscribes) {
  TranscriberHome home;
  const json available = buildCheckRecord(home);
  ScopedTempDir dir;
  const std::string link = dir.path() + "/bin/" + kToolName;
  linkAt(productBinaryPath(), link);
  expectCheckRecord(runAt(home, link, {"check"}), available);

  const std::vector<LibrivoxSample> samples = librivoxSamples();
  if (samples.empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
  const ChildRun run =
      runAt(home, link, {"transcribe", "--locale", "en-US", "--input", samples.front().wavPath});
  ASSERT_EQ(run.exitCode, 0) << run;
  EXPECT_EQ(run.stderrText, "") << run;
  const std::vector<json> records = jsonObjectLines(run.stdoutText);
  ASSERT_FALSE(records.empty()) << run;
  EXPECT_EQ(recordKind(records.back()), "done") << run.stdoutText;
  EXPECT_FALSE(records.back().value("text", "").empty()) << run.stdoutText;
}

}  // namespace
}  // namespace orvo::testing
