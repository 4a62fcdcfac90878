// Helpers of the end-to-end tests, which run the product binary as a child
// process: a private user home (store, catalogue), the checks every
// transcription must pass, word error rates and model fixtures made at
// test time from the Debian en-US model.
#ifndef ORVO_TESTS_E2E_E2E_SUPPORT_H_
#define ORVO_TESTS_E2E_E2E_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixture_files.h"
#include "support/model_server.h"
#include "support/process_runner.h"
#include "support/scoped_temp_dir.h"
#include "support/speech_references.h"

namespace orvo::testing {

// The Debian system model (the LibriVox samples are in speech_references.h).
inline constexpr char kDebianModelDir[] = "/usr/share/pocketsphinx/model/en-us";

// A fresh user home: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME all inside a
// temporary folder, with a user catalogue that hides the built-in entries,
// so that no run can reach beyond the loopback server.
class TranscriberHome {
 public:
  TranscriberHome();

  const std::string& root() const { return dir_.path(); }
  std::string dataDir() const { return root() + "/data"; }
  std::string configDir() const { return root() + "/config"; }
  // <data>/orvo-speech-transcriber/models
  std::string storeDir() const;
  std::string catalogPath() const;

  // Writes the user catalogue: {"includeBuiltin": false, the limits,
  // "models": models}.
  void writeCatalog(const nlohmann::json& models, double connectTimeoutSeconds = 5,
                    double lowSpeedTimeoutSeconds = 10) const;

  // The product binary with `args`, in this home, with no proxy variables.
  ChildOptions options(std::vector<std::string> args) const;
  ChildRun run(std::vector<std::string> args) const;

  // Names in the store folder, sorted; empty when it does not exist.
  std::vector<std::string> storeEntries() const;

 private:
  ScopedTempDir dir_;
};

// What a run that was stopped on purpose wrote.
struct StoppedRun {
  std::string stdoutText;
  std::string stderrText;
  bool killed = false;  // by us, once `stopWhen` held
  int exitCode = -1;
  int termSignal = 0;
};

// Runs the child and reads its standard output line by line; the first
// line that parses as a JSON object for which `stopWhen` is true gets the
// child killed with SIGKILL. The timeout is a safety net.
StoppedRun runUntil(const ChildOptions& options,
                    const std::function<bool(const nlohmann::json&)>& stopWhen);

// A short name of a record's kind: "preparing", "transcribing",
// "download-start" (the downloading_model opening record), "download" (a
// poller record), "segment", "done", "error", "check", or "other".
std::string recordKind(const nlohmann::json& record);
// The kinds of `records`, joined by single blanks.
std::string kindSequence(const std::vector<nlohmann::json>& records);

// Checks every record of one transcribe run whose kinds already matched:
// preparing, transcribing, segment and done records, exactly, for
// `locale`; downloading_model records, exactly, when present. Adds a
// failure for each fault and returns the done record (null when none).
nlohmann::json checkTranscribeRecords(const std::vector<nlohmann::json>& records,
                                      const std::string& locale);


// The container duration ffprobe reports, in seconds; -1 on failure.
double probeDurationSeconds(const std::string& path);
// Runs ffmpeg quietly with `args` after the input option; returns an error
// text, empty on success.
std::string runFfmpeg(const std::string& input, const std::vector<std::string>& args,
                      const std::string& output);

// A copy of the Debian en-US model, served under another locale name.
//
// Archive form: one tar.gz whose root holds model/en-us/ (the acoustic
// model), model/cmudict-en-us.dict and model/en-us.lm.bin. File-list form:
// acoustic/<name>, en-us.lm.bin and the dictionary as cmudict.dict.gz,
// stored as cmudict.dict.
class ServedModel {
 public:
  // Files go below `root` (the served folder).
  explicit ServedModel(std::string root) : root_(std::move(root)) {}

  // The archive's items, with `extra` inserted before the model's files.
  static std::vector<TarItem> archiveItems(const std::vector<TarItem>& extra = {});

  // Writes the archive as `name` below the root and returns its entry,
  // downloaded from `urlPrefix` + name.
  nlohmann::json writeArchive(const std::string& name, const std::string& locale,
                              const std::string& urlPrefix,
                              const std::vector<TarItem>& extra = {}) const;
  // Writes the files below `folder` of the root and returns their entry,
  // each downloaded from `urlPrefix` + folder + "/" + file.
  nlohmann::json writeFiles(const std::string& folder, const std::string& locale,
                            const std::string& urlPrefix) const;
 private:
  std::string root_;
};

}  // namespace orvo::testing

#endif  // ORVO_TESTS_E2E_E2E_SUPPORT_H_
