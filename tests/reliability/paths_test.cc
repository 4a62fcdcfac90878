// Input paths as callers hand them over: relative and absolute, odd
// characters, names that look like options or FFmpeg URLs, symbolic links,
// and entries that are not regular files. The existence test follows links
// (a dangling link or a loop is "file_not_found"); an entry that exists but
// is not a regular file gets the preparing and transcribing records and
// then "transcription_failed" at once, without ever blocking on it. Through
// the scripted binary (real existence test and media reader) and the
// product binary.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/media_files.h"
#include "reliability/tool_run.h"

namespace orvo::reliability {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Length of the tone, and also the duration the successful records must state. 0.5 is exact in
// binary floating point, so no rounding creeps in.
constexpr double kSeconds = 0.5;
// Bounds each run of the table test, so a tool that hangs on a pipe or reads an endless device
// fails its case instead of stalling the suite.
constexpr std::chrono::milliseconds kTimeout{10000};

// Both "real" settings matter: they make the scripted binary look at the entries the cases create
// on disk. The engine spells the locale en_US, while the command line and the expected records use
// en-US.
json scriptForRealFiles() {
  return json::parse(R"({
    "engine": {"supportedLocales": ["en_US"], "installedLocales": ["en_US"]},
    "platform": {"existingPaths": "real"},
    "media": "real"
  })");
}

// kFailed and kCannotOpen both end in "transcription_failed" and differ only in how the message is
// put together.
enum class Outcome { kDone, kNotFound, kFailed, kCannotOpen };

// One row of the table. `make` runs only inside the test loop, once the working directory exists,
// so building the table touches no files.
struct PathCase {
  const char* name;
  // Makes the entry inside the working directory `cwd` (which holds
  // in.wav, a short tone); returns the --input argument.
  std::function<std::string(const std::string& cwd)> make;
  // Chooses the complete record sequence in expectedRecords, not just the last record.
  Outcome outcome;
  // kFailed: the kind of entry after "不是普通文件，而是"; kCannotOpen: the
  // reason opening gives.
  const char* description = "";
};

// Returns the bare name, not the full path, so that a leading "-" or "pipe:" really comes first in
// the argument. It resolves because the tool runs with `cwd` as its working directory.
std::string copyOfTone(const std::string& cwd, const std::string& name) {
  fs::copy_file(cwd + "/in.wav", cwd + "/" + name);
  return name;
}

// The target is stored as written and need not exist, which is what makes dangling links and loops
// possible. A relative target resolves from the folder that holds the link.
std::string symlinkTo(const std::string& cwd, const std::string& target, const std::string& name) {
  fs::create_symlink(target, cwd + "/" + name);
  return name;
}

// Returns void because the ASSERT macros require it; the caller supplies the name itself.
void makeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminating null: with the 108 bytes Linux gives
  // sun_path, 107 characters still fit. The zeroed struct supplies that null, since strncpy copies
  // at most size - 1 bytes.
  ASSERT_LT(path.size(), sizeof(address.sun_path)) << path;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Binding alone creates the file system entry; nothing needs to listen on it.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
      << std::strerror(errno);
  ::close(fd);  // the socket file stays
}

// Leaves its bracket open: a kFailed description adds the kind and the closing "）". A kCannotOpen
// description has no bracket, because expectedRecords adds both.
const char kNotRegular[] = "无法读取音频文件（不是普通文件，而是";

std::vector<PathCase> pathCases() {
  return {
      {"relative", [](const std::string&) { return std::string("in.wav"); }, Outcome::kDone},
      {"relative_through_dot_dot",
       [](const std::string& cwd) {
         // The folder has to exist, since path lookup enters "sub" before it applies "..".
         fs::create_directory(cwd + "/sub");
         return std::string("./sub/../in.wav");
       },
       Outcome::kDone},
      {"absolute", [](const std::string& cwd) { return cwd + "/in.wav"; }, Outcome::kDone},
      {"doubled_slashes", [](const std::string& cwd) { return cwd + "//in.wav"; }, Outcome::kDone},
      {"spaces", [](const std::string& cwd) { return copyOfTone(cwd, " a  b .wav"); },
       Outcome::kDone},
      {"quotes_and_backslash",
       [](const std::string& cwd) { return copyOfTone(cwd, "it's \"q\" \\ `x`.wav"); },
       Outcome::kDone},
      {"newline_and_tab",
       [](const std::string& cwd) { return copyOfTone(cwd, "line\nbreak\t.wav"); }, Outcome::kDone},
      {"non_ascii_letters",
       [](const std::string& cwd) { return copyOfTone(cwd, "语音 Ünïcödé ١٢٣.wav"); },
       Outcome::kDone},
      {"leading_dash", [](const std::string& cwd) { return copyOfTone(cwd, "-i.wav"); },
       Outcome::kDone},
      {"named_like_an_option", [](const std::string& cwd) { return copyOfTone(cwd, "--locale"); },
       Outcome::kDone},
      // FFmpeg would read standard input (here /dev/null) or join files.
      {"named_like_the_pipe_protocol",
       [](const std::string& cwd) { return copyOfTone(cwd, "pipe:0"); }, Outcome::kDone},
      {"named_like_the_concat_protocol",
       [](const std::string& cwd) { return copyOfTone(cwd, "concat:in.wav|in.wav"); },
       Outcome::kDone},
      {"file_protocol_prefix_is_part_of_the_name",
       [](const std::string&) { return std::string("file:in.wav"); }, Outcome::kNotFound},
      {"symlink_followed",
       [](const std::string& cwd) { return symlinkTo(cwd, "in.wav", "link.wav"); }, Outcome::kDone},
      {"symlink_chain_followed",
       [](const std::string& cwd) {
         // One absolute and one relative target, so the chain second.wav, first, in.wav covers
         // both kinds.
         symlinkTo(cwd, cwd + "/in.wav", "first");
         return symlinkTo(cwd, "first", "second.wav");
       },
       Outcome::kDone},
      {"dangling_symlink",
       [](const std::string& cwd) { return symlinkTo(cwd, "missing.wav", "dangling.wav"); },
       Outcome::kNotFound},
      {"symlink_loop",
       [](const std::string& cwd) {
         // loop_b does not exist yet at this point; the next link closes the circle, and following
         // either one then fails.
         symlinkTo(cwd, "loop_b", "loop_a");
         return symlinkTo(cwd, "loop_a", "loop_b");
       },
       Outcome::kNotFound},
      {"symlink_to_itself", [](const std::string& cwd) { return symlinkTo(cwd, "self", "self"); },
       Outcome::kNotFound},
      {"missing", [](const std::string&) { return std::string("nothing.wav"); },
       Outcome::kNotFound},
      {"file_used_as_a_folder", [](const std::string&) { return std::string("in.wav/x"); },
       Outcome::kNotFound},
      {"trailing_slash_on_a_file", [](const std::string&) { return std::string("in.wav/"); },
       Outcome::kNotFound},
      // Whether anything is there cannot be told: opening says why.
      {"longer_than_path_max",
       [](const std::string&) {
         // Grows by two characters up to 5000, then "in.wav" makes 5006, beyond Linux's PATH_MAX
         // of 4096. Each component stays short, so only the total length is at fault.
         std::string p;
         while (p.size() < 5000) p += "./";
         return p + "in.wav";
       },
       Outcome::kCannotOpen, "File name too long"},
      {"directory",
       [](const std::string& cwd) {
         // The .wav ending shows that the entry's type decides, not its name.
         fs::create_directory(cwd + "/folder.wav");
         return std::string("folder.wav");
       },
       Outcome::kFailed, "目录）"},
      {"symlink_to_a_directory",
       [](const std::string& cwd) { return symlinkTo(cwd, "/tmp", "tmp.wav"); }, Outcome::kFailed,
       "目录）"},
      {"fifo_without_a_writer",
       [](const std::string& cwd) {
         // A plain blocking open for reading would wait here until a writer appears, so a tool
         // that tried it would run into kTimeout.
         EXPECT_EQ(::mkfifo((cwd + "/fifo.wav").c_str(), 0644), 0) << std::strerror(errno);
         return std::string("fifo.wav");
       },
       Outcome::kFailed, "命名管道）"},
      {"unix_socket",
       [](const std::string& cwd) {
         makeSocket(cwd + "/sock.wav");
         return std::string("sock.wav");
       },
       Outcome::kFailed, "套接字）"},
      {"dev_null", [](const std::string&) { return std::string("/dev/null"); }, Outcome::kFailed,
       "设备文件）"},
      {"dev_zero", [](const std::string&) { return std::string("/dev/zero"); }, Outcome::kFailed,
       "设备文件）"},
      {"dev_urandom", [](const std::string&) { return std::string("/dev/urandom"); },
       Outcome::kFailed, "设备文件）"},
      // Standard input is /dev/null here.
      {"dev_stdin", [](const std::string&) { return std::string("/dev/stdin"); }, Outcome::kFailed,
       "设备文件）"},
  };
}

// The transcribing record carries the real duration only when the media could be read; both
// failing outcomes expect 0 there. `description` plays no part in kDone and kNotFound.
std::vector<json> expectedRecords(Outcome outcome, const std::string& description) {
  switch (outcome) {
    case Outcome::kDone:
      return {preparingRecord("en-US"), transcribingRecord("en-US", kSeconds),
              emptyDoneRecord("en-US", kSeconds)};
    // The error stands alone: no preparing record may precede it, so existence must be settled
    // before the model is prepared.
    case Outcome::kNotFound:
      return {errorRecord("file_not_found", "找不到待转录的音频文件")};
    case Outcome::kFailed:
      return {preparingRecord("en-US"), transcribingRecord("en-US", 0),
              errorRecord("transcription_failed",
                          "本地转写失败：" + std::string(kNotRegular) + description)};
    case Outcome::kCannotOpen:
      return {preparingRecord("en-US"), transcribingRecord("en-US", 0),
              errorRecord("transcription_failed", "本地转写失败：无法读取音频文件（" + description + "）")};
  }
  return {};
}

class PathsTest : public ::testing::TestWithParam<Tool> {};

TEST_P(PathsTest, EachPathEndsAsTheExistenceAndMediaRulesSay) {
  if (GetParam() == Tool::kProduct && librivoxSamples().empty()) {
    GTEST_SKIP() << "needs the Debian en-US model";
  }
  for (const PathCase& c : pathCases()) {
    SCOPED_TRACE(c.name);
    const ToolSetup setup = ToolSetup::make(GetParam(), scriptForRealFiles());
    const std::string cwd = setup.dir().file("work");
    fs::create_directory(cwd);
    // Must come before `make`, because copyOfTone copies this file and several links point to it.
    makeToneWav(setup.dir(), "work/in.wav", kSeconds);
    const std::string input = c.make(cwd);

    testing::ChildOptions base;
    base.workingDirectory = cwd;
    base.timeout = kTimeout;
    const ToolRun r = setup.run({"transcribe", "--locale", "en-US", "--input", input}, base);

    // A failed ASSERT leaves the whole test, so the remaining rows do not run; a failed EXPECT
    // lets the loop go on.
    ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    EXPECT_TRUE(
        recordsMatch(r.lines, expectedRecords(c.outcome, c.description)))
        << r.run;
    // Compared as a string, so even "./sub/../in.wav" must arrive without being normalised.
    if (GetParam() == Tool::kScripted) {
      // The path reaches the existence test unchanged.
      EXPECT_EQ(r.callArg("platform.fileExists"), input);
    } else {
      // A run in en-US must add nothing to the model store, whether it succeeds or fails.
      EXPECT_EQ(setup.storeNames(), std::vector<std::string>{});
    }
  }
}

// A file that exists but cannot be opened. Root reads a mode-000 file, so
// as root the tool runs without the capabilities that bypass file
// permissions (util-linux setpriv).
TEST_P(PathsTest, UnreadableFileFailsWithTheReason) {
  if (GetParam() == Tool::kProduct && librivoxSamples().empty()) {
    GTEST_SKIP() << "needs the Debian en-US model";
  }
  // Stays empty for an ordinary user, whom the file mode already stops.
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root without setpriv";
    // Root does not regain a capability on exec once it is gone from the bounding set, so the mode
    // bits apply to the tool. The "--" ends setpriv's own options.
    wrapper = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
  }
  const ToolSetup setup = ToolSetup::make(GetParam(), scriptForRealFiles());
  const std::string input = makeToneWav(setup.dir(), "locked.wav", kSeconds);
  // Done after the tone is written. Testing for existence needs only search permission on the
  // folder, so the file is still found and the failure comes from opening it.
  fs::permissions(input, fs::perms::none);

  const ToolRun r = setup.run({"transcribe", "--locale", "en-US", "--input", input}, {}, wrapper);

  ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  EXPECT_TRUE(recordsMatch(
      r.lines,
      {preparingRecord("en-US"), transcribingRecord("en-US", 0),
       errorRecord("transcription_failed", "本地转写失败：无法读取音频文件（Permission denied）")}))
      << r.run;
}

INSTANTIATE_TEST_SUITE_P(Tools, PathsTest, ::testing::Values(Tool::kScripted, Tool::kProduct),
                         [](const ::testing::TestParamInfo<Tool>& info) {
                           // Becomes the last part of the test name, as in
                           // Tools/PathsTest.UnreadableFileFailsWithTheReason/Scripted, in place
                           // of an index.
                           return info.param == Tool::kScripted ? "Scripted" : "Product";
                         });

}  // namespace
}  // namespace orvo::reliability
