/*
 * Runs the product binary in a private home, checks the JSON records it prints and makes models
 * for it to download. TranscriberHome prepares folders and a catalogue and turns arguments into
 * ChildOptions, which run() or runUntil() starts. Records parsed from the output are named by
 * recordKind() and checked in one pass by checkTranscribeRecords(), which carries duration,
 * percentages and segment ends from record to record. ServedModel first writes files below the
 * served folder and then builds the catalogue entry from their hashes and sizes.
 */
#include "e2e/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/records.h"

// POSIX leaves it to the program to declare this; runUntil() builds the child's environment from
// it.
extern char** environ;

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kProductDir[] = "orvo-speech-transcriber";

// Proxy settings of the test's environment must not send loopback
// downloads elsewhere.
const std::vector<std::string> kUnsetVariables = {
    "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
    "ALL_PROXY",  "no_proxy",    "NO_PROXY",   "LANGUAGE",    "LC_ALL",
    "LC_MESSAGES"};

// Strips blanks, tabs, carriage returns and line feeds only; a text made of nothing else becomes
// empty. Other Unicode spaces stay.
std::string trimmed(std::string text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Comparing the key set with an expected one finds missing and extra fields alike.
std::set<std::string> keysOf(const json& record) {
  std::set<std::string> keys;
  for (const auto& item : record.items()) keys.insert(item.key());
  return keys;
}

double round2(double x) { return std::round(x * 100.0) / 100.0; }
double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

// For set-up faults after which a helper cannot go on: it throws, where the record checks add a
// failure and continue.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// lastPercent and lastProgress carry the previous poller record in and this one out. An early
// return leaves them unchanged, so the next record is measured against the last readable one.
void checkDownloadRecord(const json& r, const std::string& locale, int* lastPercent,
                         double* lastProgress) {
  EXPECT_EQ(keysOf(r), (std::set<std::string>{"type", "stage", "progress", "locale", "message"}))
      << r;
  EXPECT_EQ(r.value("locale", ""), locale) << r;
  if (!r["progress"].is_number()) {
    ADD_FAILURE() << "progress is not a number: " << r;
    return;
  }
  const double progress = r["progress"].get<double>();
  const std::string message = r.value("message", "");
  // The group takes 0 or a number without a leading zero, so 7% matches and 07% does not. Being
  // static, the pattern is compiled once.
  static const std::regex kMessage("正在下载系统离线语音模型 \\((0|[1-9][0-9]*)%\\)…");
  std::smatch m;
  if (!std::regex_match(message, m, kMessage)) {
    ADD_FAILURE() << "poller message: " << r;
    return;
  }
  const int percent = std::stoi(m[1].str());
  EXPECT_LE(percent, 100) << r;
  // The same percentage twice is a failure, while the progress value below may stay equal.
  EXPECT_GT(percent, *lastPercent) << "percentages must only grow: " << r;
  EXPECT_GE(progress, *lastProgress) << "progress went backwards: " << r;
  EXPECT_GE(progress, 0.0) << r;
  EXPECT_LE(progress, 1.0) << r;
  // The progress is a second reading, taken just after the percentage's.
  EXPECT_GE(progress * 100.0, percent - 0.5 - 1e-9) << r;
  // With the line above, a message of 42% accepts a progress from 0.415 to 0.435: half a percent
  // either way for rounding, and one more upwards for what arrived between the two readings.
  EXPECT_LE(progress * 100.0, percent + 1.5) << r;
  *lastPercent = percent;
  *lastProgress = progress;
}

}  // namespace

TranscriberHome::TranscriberHome() {
  std::error_code ec;
  // Creates the data folder but not the store below it, so a new home has no storeDir() until
  // something makes it.
  fs::create_directories(dataDir(), ec);
  fs::create_directories(configDir() + "/" + kProductDir, ec);
  // With no models and the built-in entries off, the home offers nothing to download until a test
  // writes its own catalogue.
  writeCatalog(json::array());
}

std::string TranscriberHome::storeDir() const {
  return dataDir() + "/" + kProductDir + "/models";
}

std::string TranscriberHome::catalogPath() const {
  return configDir() + "/" + kProductDir + "/catalog.json";
}

void TranscriberHome::writeCatalog(const json& models, double connectTimeoutSeconds,
                                   double lowSpeedTimeoutSeconds) const {
  // The document is built from the arguments alone: models of an earlier call must be passed again
  // to stay in the catalogue.
  const json document = {{"includeBuiltin", false},
                         {"connectTimeoutSeconds", connectTimeoutSeconds},
                         {"lowSpeedTimeoutSeconds", lowSpeedTimeoutSeconds},
                         {"models", models}};
  writeFile(catalogPath(), document.dump(2));
}

ChildOptions TranscriberHome::options(std::vector<std::string> args) const {
  ChildOptions options;
  options.program = productBinaryPath();
  options.args = std::move(args);
  options.unsetEnvironment = kUnsetVariables;
  // Without this variable the XDG rules put the cache at .cache below HOME, which is inside the
  // temporary folder.
  options.unsetEnvironment.push_back("XDG_CACHE_HOME");
  // LANG ranks below LC_ALL and LC_MESSAGES, so it settles the message language only because both
  // are unset above.
  options.environment = {{"HOME", root()},
                         {"XDG_DATA_HOME", dataDir()},
                         {"XDG_CONFIG_HOME", configDir()},
                         {"LANG", "C.UTF-8"}};
  // The limit grows with the slowdown factor: a factor of 2 gives 180 seconds.
  options.timeout = std::chrono::milliseconds(90000) * productSlowdown();
  return options;
}

ChildRun TranscriberHome::run(std::vector<std::string> args) const {
  return runChild(options(std::move(args)));
}

std::vector<std::string> TranscriberHome::storeEntries() const {
  std::vector<std::string> names;
  std::error_code ec;
  // When the folder cannot be opened, the error code form yields the end iterator, so the loop is
  // skipped and the list stays empty.
  for (const auto& e : fs::directory_iterator(storeDir(), ec)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// After a match, reading goes on until both pipes close, so the text may hold lines written after
// the matching one. A timeout also ends in SIGKILL but leaves `killed` false, and a failed start
// returns the defaults with exitCode -1.
StoppedRun runUntil(const ChildOptions& options,
                    const std::function<bool(const json&)>& stopWhen) {
  StoppedRun result;
  int out[2], err[2];
  // Close-on-exec keeps the four pipe ends out of this child and of others started at the same
  // time; another process holding a write end would delay the end of file. The duplicates made as
  // 1 and 2 below do not inherit the flag.
  check(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reads from standard input end at once instead of waiting on the test's own input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Splitting at the first equals sign keeps later ones in the value: A=b=c gives the name A and
    // the value b=c.
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal comes before setting, so a name in both lists ends up with the value from
  // `environment`.
  for (const std::string& name : options.unsetEnvironment) vars.erase(name);
  for (const auto& [name, value] : options.environment) vars[name] = value;
  std::vector<std::string> envTexts;
  for (const auto& [name, value] : vars) envTexts.push_back(name + "=" + value);
  std::vector<std::string> argTexts = {options.program};
  argTexts.insert(argTexts.end(), options.args.begin(), options.args.end());
  // The pointers go into the strings' own buffers, so argTexts and envTexts must be complete by
  // now and must not change before posix_spawn: growing a vector can move its strings. Both arrays
  // need the closing null pointer.
  std::vector<char*> argv, envp;
  for (std::string& a : argTexts) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envTexts) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, which is why strerror() gets
  // `spawned` below. The program is taken as a path, without a search through PATH.
  const int spawned =
      posix_spawn(&pid, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next, before any reading: while they were open, read()
  // could not report the end of the child's output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ADD_FAILURE() << "cannot start " << options.program << ": " << std::strerror(spawned);
    return result;
  }

  // One deadline covers the whole run, however often the child writes; the steady clock is not
  // moved by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool outOpen = true, errOpen = true;
  std::size_t scanned = 0;
  while (outOpen || errOpen) {
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({out[0], POLLIN, 0});
    if (errOpen) fds.push_back({err[0], POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll() wait without limit, so a deadline already passed counts
    // as 0.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ADD_FAILURE() << "the child did not end in time";
      ::kill(pid, SIGKILL);
      break;
    }
    for (const pollfd& p : fds) {
      // A hang-up is reported in revents without being asked for, so a closed pipe also gets to
      // read() and yields its end of file there.
      if (p.revents == 0) continue;
      std::array<char, 65536> buffer;
      const ssize_t n = ::read(p.fd, buffer.data(), buffer.size());
      std::string& sink = p.fd == out[0] ? result.stdoutText : result.stderrText;
      // Zero bytes mean end of file. An interrupted read leaves the pipe open for the next round,
      // and other errors close it as the end of file does.
      if (n > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (p.fd == out[0] ? outOpen : errOpen) = false;
      }
    }
    // `scanned` is the start of the first line not yet judged. For output holding {} and a line
    // feed, then half a record, `end` is 2 and `scanned` becomes 3; the half waits until its own
    // line feed arrives. Once the child is killed, stopWhen is not called again.
    for (std::size_t end; !result.killed &&
                          (end = result.stdoutText.find('\n', scanned)) != std::string::npos;) {
      // With exceptions off, a line that is not JSON gives a discarded value, which is not an
      // object and is passed over.
      const json record =
          json::parse(result.stdoutText.substr(scanned, end - scanned), nullptr, false);
      scanned = end + 1;
      if (record.is_object() && stopWhen(record)) {
        ::kill(pid, SIGKILL);
        result.killed = true;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  // Collects the child so that it does not stay a zombie, and waits again when a signal interrupts
  // the call.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal keeps exitCode at -1 and sets termSignal, so the two outcomes can be
  // told apart.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

std::string recordKind(const json& r) {
  if (!r.is_object()) return "other";
  // The check command's record has no type field, and its absence is what identifies it.
  if (!r.contains("type")) return "check";
  const std::string type = r.value("type", "");
  if (type == "status") {
    const std::string stage = r.value("stage", "");
    if (stage == "downloading_model") {
      // The opening record and the poller's records share type and stage, so the message has to
      // tell them apart. The reference record is built just for its message.
      return r.value("message", "") == downloadStartRecord("").value("message", "")
                 ? "download-start"
                 : "download";
    }
    if (stage == "preparing" || stage == "transcribing") return stage;
    return "other";
  }
  if (type == "segment" || type == "done" || type == "error") return type;
  return "other";
}

// Puts the order of a whole run into one string, which a test can match against a pattern such as
// "preparing transcribing( segment)+ done".
std::string kindSequence(const std::vector<json>& records) {
  std::string out;
  for (const json& r : records) {
    if (!out.empty()) out += ' ';
    out += recordKind(r);
  }
  return out;
}

// The order of the kinds is not checked here, so callers compare kindSequence() first. Segments
// are measured against the duration from the transcribing record; without one it stays 0 and the
// segment end check fails.
json checkTranscribeRecords(const std::vector<json>& records, const std::string& locale) {
  double duration = 0;
  // Starting below zero lets 0% pass as the first percentage, though each one must exceed the one
  // before.
  int lastPercent = -1;
  double lastProgress = 0;
  double lastEnd = 0;
  double lastSegmentProgress = 0;
  json segments = json::array();
  std::string joined;
  json done;
  for (const json& r : records) {
    SCOPED_TRACE(r.dump());
    const std::string kind = recordKind(r);
    if (kind == "preparing") {
      EXPECT_EQ(r, preparingRecord(locale));
    } else if (kind == "download-start") {
      EXPECT_EQ(r, downloadStartRecord(locale));
    } else if (kind == "download") {
      checkDownloadRecord(r, locale, &lastPercent, &lastProgress);
    } else if (kind == "transcribing") {
      EXPECT_EQ(keysOf(r), (std::set<std::string>{"type", "stage", "locale", "duration",
                                                  "progress", "message"}));
      EXPECT_EQ(r.value("locale", ""), locale);
      EXPECT_EQ(r.value("message", ""), "正在离线转写音频…");
      EXPECT_EQ(r.value("progress", -1.0), 0.0);
      duration = r.value("duration", -1.0);
      EXPECT_GT(duration, 0.0);
    } else if (kind == "segment") {
      EXPECT_EQ(keysOf(r), (std::set<std::string>{"type", "start", "end", "text", "progress"}));
      // The defaults of -1 turn a missing number into a failure of the range checks below.
      const double start = r.value("start", -1.0);
      const double end = r.value("end", -1.0);
      const double progress = r.value("progress", -1.0);
      const std::string text = r.value("text", "");
      EXPECT_GE(start, 0.0);
      EXPECT_LT(start, end);
      // Equality is allowed: one segment may start exactly where the last one ended.
      EXPECT_GE(start, lastEnd) << "segments must increase and not overlap";
      EXPECT_LE(end, duration + 0.05) << "a segment ends after the file";
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text, trimmed(text));
      EXPECT_GE(progress, lastSegmentProgress);
      EXPECT_GE(progress, 0.0);
      EXPECT_LE(progress, 0.99);
      // Guards the division. For a segment ending at 5.00 of 10 seconds the expected progress is
      // 0.5, give or take 0.0005 + 0.0006; one ending at 9.95 is capped at 0.99.
      if (duration > 0) {
        // From the unrounded end, which lies within 0.005 s of `end`.
        EXPECT_NEAR(progress, round3(std::min(end / duration, 0.99)),
                    0.0005 + 0.006 / duration);
      }
      lastEnd = end;
      lastSegmentProgress = progress;
      // The done record lists segments without type and progress, so just these three fields are
      // kept, as the JSON values that were received.
      segments.push_back({{"start", r["start"]}, {"end", r["end"]}, {"text", r["text"]}});
      // The new segment is already counted, so a line feed goes before every text but the first.
      if (segments.size() > 1) joined += '\n';
      joined += text;
    } else if (kind == "done") {
      done = r;
      EXPECT_EQ(keysOf(r),
                (std::set<std::string>{"type", "locale", "duration", "text", "segments"}));
      EXPECT_EQ(r.value("locale", ""), locale);
      EXPECT_DOUBLE_EQ(r.value("duration", -1.0), round2(duration));
      // The default "?" keeps a missing text field from passing as the empty text of a run without
      // segments.
      EXPECT_EQ(r.value("text", std::string("?")), joined)
          << "the text must be the segment texts joined by line feeds";
      // A missing list reads as null, which differs even from an empty array.
      EXPECT_EQ(r.value("segments", json()), segments)
          << "the done record must repeat the segment records";
    } else {
      // Error and check records also end up here, not just unknown ones.
      ADD_FAILURE() << "unexpected record in a transcription";
    }
  }
  return done;
}

double probeDurationSeconds(const std::string& path) {
  ChildOptions options;
  options.program = "/usr/bin/ffprobe";
  // csv=p=0 drops the section name, so the output is a bare number that std::stod can read. Output
  // that is not a number makes it throw, which gives -1.
  options.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path};
  const ChildRun run = runChild(options);
  if (run.exitCode != 0) return -1;
  try {
    return std::stod(run.stdoutText);
  } catch (const std::exception&) {
    return -1;
  }
}

std::string runFfmpeg(const std::string& input, const std::vector<std::string>& args,
                      const std::string& output) {
  ChildOptions options;
  options.program = "/usr/bin/ffmpeg";
  options.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", input};
  // ffmpeg applies options to the file that follows them, so `args` between input and output shape
  // the output.
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.args.push_back(output);
  const ChildRun run = runChild(options);
  if (run.exitCode == 0) return "";
  std::ostringstream why;
  why << "ffmpeg " << output << ": " << run;
  return why.str();
}

namespace {

// The acoustic model's file names, sorted.
std::vector<std::string> acousticFiles() {
  // A missing model folder gives an empty list rather than an exception.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(std::string(kDebianModelDir) + "/en-us", ec)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<TarItem> ServedModel::archiveItems(const std::vector<TarItem>& extra) {
  const std::string debian = kDebianModelDir;
  std::vector<TarItem> items = {{"model/", TarItem::Kind::kDir, "", "", ""},
                                {"model/en-us/", TarItem::Kind::kDir, "", "", ""}};
  // A tar is read front to back, so a reader meets the extras after the two folders but before any
  // model file.
  items.insert(items.end(), extra.begin(), extra.end());
  for (const std::string& name : acousticFiles()) {
    items.push_back({"model/en-us/" + name, TarItem::Kind::kFile, "", debian + "/en-us/" + name, ""});
  }
  items.push_back({"model/cmudict-en-us.dict", TarItem::Kind::kFile, "",
                   debian + "/cmudict-en-us.dict", ""});
  items.push_back({"model/en-us.lm.bin", TarItem::Kind::kFile, "", debian + "/en-us.lm.bin", ""});
  return items;
}

json ServedModel::writeArchive(const std::string& name, const std::string& locale,
                               const std::string& urlPrefix,
                               const std::vector<TarItem>& extra) const {
  const std::string path = root_ + "/" + name;
  // The archive must be on disk before the entry is built, since its hash and size are read back
  // from the file.
  writeTarGz(path, archiveItems(extra));
  // The URL is joined without a separator, so urlPrefix must bring its own final slash. The three
  // model paths have to match item names from archiveItems().
  return {{"locale", locale},
          {"url", urlPrefix + name},
          {"sha256", sha256OfFile(path)},
          {"size", fileSize(path)},
          {"acousticModel", "model/en-us"},
          {"languageModel", "model/en-us.lm.bin"},
          {"dictionary", "model/cmudict-en-us.dict"}};
}

json ServedModel::writeFiles(const std::string& folder, const std::string& locale,
                             const std::string& urlPrefix) const {
  const std::string debian = kDebianModelDir;
  const std::string base = root_ + "/" + folder + "/";
  json files = json::array();
  // The served file must already exist when this is called. Hash and size describe the file as
  // downloaded, so for a gzip file they are those of the compressed bytes.
  auto add = [&](const std::string& servedName, const std::string& storedPath, bool gzip) {
    const std::string served = base + servedName;
    json file = {{"path", storedPath},
                 {"url", urlPrefix + folder + "/" + servedName},
                 {"sha256", sha256OfFile(served)},
                 {"size", fileSize(served)}};
    // The key is added for compressed files alone; plain ones leave it out instead of saying
    // false.
    if (gzip) file["gzip"] = true;
    files.push_back(std::move(file));
  };
  for (const std::string& name : acousticFiles()) {
    copyFile(debian + "/en-us/" + name, base + "acoustic/" + name);
    add("acoustic/" + name, "acoustic/" + name, false);
  }
  copyFile(debian + "/en-us.lm.bin", base + "en-us.lm.bin");
  add("en-us.lm.bin", "en-us.lm.bin", false);
  writeGzip(base + "cmudict.dict.gz", readFile(debian + "/cmudict-en-us.dict"));
  add("cmudict.dict.gz", "cmudict.dict", true);
  // These paths use the stored names, not the served ones: the dictionary is downloaded as
  // cmudict.dict.gz but named cmudict.dict here.
  return {{"locale", locale},
          {"files", files},
          {"acousticModel", "acoustic"},
          {"languageModel", "en-us.lm.bin"},
          {"dictionary", "cmudict.dict"}};
}

}  // namespace orvo::testing
