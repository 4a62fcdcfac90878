// First use of a locale through the product binary: the model is
// downloaded from a loopback server with progress records, verified,
// installed in the store and used; every failure installs nothing. The
// model is the Debian en-US model copied under the name en-GB, so a run
// with en-GB must recognise exactly what that model recognises when it is
// installed another way: the system en-US model is now the Vosk one, so
// the reference is the same Debian model installed as en-AU in a home of
// its own, from a server of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/json_lines.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kLocale[] = "en-GB";
// Slow enough for the poller (every 0.4 s) to see several percentages of
// the ~30 MB model.
constexpr int kSlowBytesPerSecond = 12'000'000;

const char kFirstUse[] =
    "preparing download-start( download)+ transcribing( download)?( segment)+ done";
// The same over a slow download: the poller reports several percentages.
const char kFirstUseSlow[] =
    "preparing download-start download( download)+ transcribing( download)?( segment)+ done";
const char kInstalled[] = "preparing transcribing( segment)+ done";
// A run that may find the model installed by a concurrent one.
const char kMaybeDownloading[] =
    "preparing( download-start( download)*)? transcribing( download)?( segment)+ done";
const char kInstallFailed[] = "preparing download-start( download)* error";

enum class Form { kArchive, kFiles };

void PrintTo(Form form, std::ostream* os) { *os << (form == Form::kArchive ? "archive" : "files"); }

bool matches(const std::string& kinds, const char* pattern) {
  return std::regex_match(kinds, std::regex(pattern));
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class ModelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<LibrivoxSample> samples = librivoxSamples();
    if (samples.empty() || !fs::exists(std::string(kDebianModelDir) + "/en-us.lm.bin")) {
      GTEST_SKIP() << "pocketsphinx-en-us or pocketsphinx-testdata is not installed";
    }
    // The shortest sample keeps every run short.
    audio_ = std::min_element(samples.begin(), samples.end(),
                              [](const LibrivoxSample& a, const LibrivoxSample& b) {
                                return fileSize(a.wavPath) < fileSize(b.wavPath);
                              })
                 ->wavPath;
    root_ = served_.path() + "/srv";
    fs::create_directories(root_);
    server_ = std::make_unique<ModelServer>(root_);
    ASSERT_TRUE(server_->running()) << "the loopback model server did not start";
    model_ = std::make_unique<ServedModel>(root_);
  }

  std::string url(const std::string& path) const { return server_->url(path); }
  // The path part of a URL on the loopback server.
  std::string pathOf(const std::string& u) const { return u.substr(url("").size()); }

  // The served entry of one form, downloaded through `mode` ("/files/",
  // "/slow/RATE/", ...).
  json entry(Form form, const std::string& mode, const std::vector<TarItem>& extra = {}) const {
    return form == Form::kArchive
               ? model_->writeArchive("en-GB.tar.gz", kLocale, url(mode), extra)
               : model_->writeFiles("en-GB", kLocale, url(mode));
  }

  static std::vector<std::string> downloadUrls(const json& e) {
    std::vector<std::string> urls;
    if (e.contains("files")) {
      for (const json& f : e["files"]) urls.push_back(f["url"]);
    } else {
      urls.push_back(e["url"]);
    }
    return urls;
  }

  ChildRun transcribe(const std::string& locale) const {
    return home_.run({"transcribe", "--locale", locale, "--input", audio_});
  }

  // A run's records, checked; its done record (null on failure).
  json checkedRun(const ChildRun& run, const char* kindsPattern,
                  const std::string& locale = kLocale) const {
    EXPECT_EQ(run.exitCode, 0) << run;
    EXPECT_EQ(run.stderrText, "") << run;
    const std::vector<json> records = jsonObjectLines(run.stdoutText);
    const std::string kinds = kindSequence(records);
    EXPECT_TRUE(matches(kinds, kindsPattern)) << kinds << "\n" << run;
    return checkTranscribeRecords(records, locale);
  }

  // What the Debian PocketSphinx model recognises in the sample, run once:
  // the model installed as en-AU in another home, so that neither the
  // store nor the server of the test sees it.
  const json& systemModelResult() {
    if (!systemResult_) {
      ScopedTempDir served;
      ModelServer server(served.path());
      EXPECT_TRUE(server.running());
      TranscriberHome home;
      home.writeCatalog(
          json::array({ServedModel(served.path()).writeFiles("reference", "en-AU", server.url("/files/"))}));
      const ChildRun run = home.run({"transcribe", "--locale", "en-AU", "--input", audio_});
      systemResult_ = checkedRun(run, kFirstUse, "en-AU");
    }
    return *systemResult_;
  }

  // Runs `check`; its installed and supported lists.
  void expectLocales(const std::vector<std::string>& installed,
                     const std::vector<std::string>& supported) const {
    const ChildRun run = home_.run({"check"});
    EXPECT_EQ(run.exitCode, 0) << run;
    EXPECT_EQ(run.stderrText, "") << run;
    const std::vector<json> records = jsonObjectLines(run.stdoutText);
    ASSERT_EQ(records.size(), 1u) << run;
    EXPECT_EQ(records[0].value("installedLocales", json()), json(installed)) << run;
    EXPECT_EQ(records[0].value("supportedLocales", json()), json(supported)) << run;
  }

  std::vector<std::string> storeEntriesEndingIn(const std::string& end) const {
    std::vector<std::string> out;
    for (const std::string& name : home_.storeEntries()) {
      if (endsWith(name, end)) out.push_back(name);
    }
    return out;
  }

  // No model and, unless the run was killed, no installation folder:
  // nothing but plain files (downloads to resume, reservations, locks).
  void expectNoModelFolder(bool killed = false) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_.storeDir(), ec)) {
      const std::string name = e.path().filename().string();
      if (killed && name.rfind(".tmp", 0) == 0) continue;
      EXPECT_FALSE(e.is_directory()) << "left in the store: " << e.path();
    }
  }

  void expectInstalledAndClean() const {
    EXPECT_TRUE(fs::is_directory(home_.storeDir() + "/" + kLocale)) << home_.storeDir();
    for (const std::string& name : home_.storeEntries()) {
      EXPECT_FALSE(endsWith(name, ".part")) << "a finished download stays behind: " << name;
      EXPECT_NE(name.rfind(".tmp", 0), 0u) << "an installation folder stays behind: " << name;
    }
  }

  TranscriberHome home_;
  ScopedTempDir served_;
  std::string root_;
  std::string audio_;
  std::unique_ptr<ModelServer> server_;
  std::unique_ptr<ServedModel> model_;
  std::optional<json> systemResult_;
};

// --- first use, then the installed model -------------------------------------

class FirstUseTest : public ModelDownloadTest,
                     public ::testing::WithParamInterface<Form> {};

TEST_P(FirstUseTest, DownloadsWithProgressThenRunsFromTheStore) {
  const json e = entry(GetParam(), "/slow/" + std::to_string(kSlowBytesPerSecond) + "/");
  home_.writeCatalog(json::array({e}));
  expectLocales({"en-US"}, {"en-GB", "en-US"});

  ChildRun first;
  std::thread download([&] { first = transcribe(kLocale); });
  const json expected = systemModelResult();
  download.join();

  const json done = checkedRun(first, kFirstUseSlow);
  ASSERT_TRUE(done.is_object()) << first;
  EXPECT_EQ(done["text"], expected["text"]) << "the installed copy of the system model";
  EXPECT_EQ(done["segments"], expected["segments"]);
  for (const std::string& u : downloadUrls(e)) {
    EXPECT_EQ(server_->requestCount(pathOf(u)), 1) << u;
  }
  expectInstalledAndClean();
  expectLocales({"en-GB", "en-US"}, {"en-GB", "en-US"});

  const std::size_t requestsBefore = server_->requests().size();
  const ChildRun second = transcribe(kLocale);
  const json again = checkedRun(second, kInstalled);
  EXPECT_EQ(again, done) << second;
  EXPECT_EQ(server_->requests().size(), requestsBefore) << "the installed model was fetched again";
}

INSTANTIATE_TEST_SUITE_P(Forms, FirstUseTest, ::testing::Values(Form::kArchive, Form::kFiles),
                         [](const ::testing::TestParamInfo<Form>& info) {
                           return info.param == Form::kArchive ? "Archive" : "FileList";
                         });

// --- failures ----------------------------------------------------------------

struct FailureCase {
  const char* name;
  Form form;
  // How the files are served (the files form: the dictionary only, the
  // other files come whole).
  const char* mode;
  // Extra archive entries, made with the user home's root as `home`.
  std::vector<TarItem> (*extra)(const std::string& home);
  bool wrongChecksum;
  double lowSpeedTimeoutSeconds;
  // Found in the error message after the prefix; "{url}": the failing URL.
  const char* detail;
  // Whether a .part file may stay, to be resumed.
  bool partMayStay;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::vector<TarItem> noExtra(const std::string&) { return {}; }

std::vector<TarItem> dotDotEntry(const std::string&) {
  return {{"model/../../../../escape.txt", TarItem::Kind::kFile, "planted\n", "", ""}};
}

std::vector<TarItem> absoluteEntry(const std::string& home) {
  return {{home + "/escape.txt", TarItem::Kind::kFile, "planted\n", "", ""}};
}

// A link to a folder outside, then a file written through it.
std::vector<TarItem> symlinkEntry(const std::string& home) {
  return {{"model/en-us/outside", TarItem::Kind::kSymlink, "", "", home + "/outside"},
          {"model/en-us/outside/escape.txt", TarItem::Kind::kFile, "planted\n", "", ""}};
}

const FailureCase kFailures[] = {
    {"WrongChecksum", Form::kArchive, "/files/", noExtra, true, 10, "SHA-256", false},
    {"NotFound", Form::kArchive, "/status/404/", noExtra, false, 10, "404", false},
    {"DictionaryNotFound", Form::kFiles, "/status/404/", noExtra, false, 10, "404", true},
    {"StalledBody", Form::kArchive, "/stall/", noExtra, false, 1, "{url}", true},
    {"SilentServer", Form::kArchive, "/stallhead/", noExtra, false, 1, "{url}", true},
    {"DotDotEntry", Form::kArchive, "/files/", dotDotEntry, false, 10, "escape.txt", true},
    {"AbsoluteEntry", Form::kArchive, "/files/", absoluteEntry, false, 10, "escape.txt", true},
    {"SymlinkEntry", Form::kArchive, "/files/", symlinkEntry, false, 10, "outside", true},
};

class FailedInstallTest : public ModelDownloadTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedInstallTest, InstallsNothing) {
  const FailureCase& c = GetParam();
  fs::create_directories(home_.root() + "/outside");
  json e;
  std::string failingUrl;
  if (c.form == Form::kArchive) {
    e = entry(c.form, c.mode, c.extra(home_.root()));
    failingUrl = e["url"];
  } else {
    e = entry(c.form, "/files/");
    for (json& f : e["files"]) {
      if (f["path"] == "cmudict.dict") {
        failingUrl = url(c.mode) + "en-GB/cmudict.dict.gz";
        f["url"] = failingUrl;
      }
    }
  }
  if (c.wrongChecksum) e["sha256"] = sha256Hex("not the model");
  home_.writeCatalog(json::array({e}), 5, c.lowSpeedTimeoutSeconds);

  const ChildRun run = transcribe(kLocale);
  EXPECT_EQ(run.exitCode, 1) << run;
  EXPECT_EQ(run.stderrText, "") << run;
  const std::vector<json> records = jsonObjectLines(run.stdoutText);
  const std::string kinds = kindSequence(records);
  EXPECT_TRUE(matches(kinds, kInstallFailed)) << kinds << "\n" << run;
  checkTranscribeRecords(std::vector<json>(records.begin(), records.end() - (records.empty() ? 0 : 1)),
                         kLocale);
  ASSERT_FALSE(records.empty());
  const json& error = records.back();
  const std::string prefix = "语音模型准备失败：";
  const std::string message = error.value("message", "");
  EXPECT_EQ(error.size(), 3u) << error;
  EXPECT_EQ(error.value("type", ""), "error") << error;
  EXPECT_EQ(error.value("code", ""), "asset_install_failed") << error;
  EXPECT_EQ(message.rfind(prefix, 0), 0u) << error;
  EXPECT_GT(message.size(), prefix.size()) << error;
  RecordProperty("message", message);
  const std::string detail = std::string(c.detail) == "{url}" ? failingUrl : c.detail;
  EXPECT_NE(message.find(detail, prefix.size()), std::string::npos)
      << "the description should name " << detail << ": " << error;

  expectNoModelFolder();
  if (!c.partMayStay) {
    EXPECT_EQ(storeEntriesEndingIn(".part"), std::vector<std::string>{})
        << "a download that cannot be resumed stays behind";
  }
  expectLocales({"en-US"}, {"en-GB", "en-US"});
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(home_.root() + "/outside", ec)) << "written through a link";
  for (const auto& f : fs::recursive_directory_iterator(served_.path(), ec)) {
    EXPECT_NE(f.path().filename(), "escape.txt") << f.path();
  }
  for (const auto& f : fs::recursive_directory_iterator(home_.root(), ec)) {
    EXPECT_NE(f.path().filename(), "escape.txt") << f.path();
    EXPECT_FALSE(f.is_symlink()) << "a link was unpacked: " << f.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedInstallTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// --- interrupted and concurrent downloads ------------------------------------

TEST_F(ModelDownloadTest, KilledDownloadResumesOnTheNextRun) {
  json e = entry(Form::kArchive, "/stall/");
  const std::uint64_t archiveSize = e["size"];
  // The server sends half the archive, then nothing: the run stays in the
  // download until it is killed.
  home_.writeCatalog(json::array({e}), 5, 60);
  const StoppedRun killed =
      runUntil(home_.options({"transcribe", "--locale", kLocale, "--input", audio_}),
               [](const json& r) {
                 return recordKind(r) == "download" && r.value("progress", 0.0) >= 0.1;
               });
  ASSERT_TRUE(killed.killed) << killed.stdoutText << killed.stderrText;
  EXPECT_EQ(killed.stderrText, "");
  const std::string kinds = kindSequence(jsonObjectLines(killed.stdoutText));
  EXPECT_TRUE(matches(kinds, "preparing download-start( download)+")) << kinds;
  // A killed process cannot clear its installation folder; the next run
  // must not take it for a model (and clears it, see below).
  expectNoModelFolder(/*killed=*/true);
  expectLocales({"en-US"}, {"en-GB", "en-US"});
  const std::vector<std::string> parts = storeEntriesEndingIn(".part");
  ASSERT_EQ(parts.size(), 1u) << "the interrupted download should stay to be resumed";
  const std::uint64_t kept = fileSize(home_.storeDir() + "/" + parts[0]);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, archiveSize);

  e["url"] = url("/files/en-GB.tar.gz");
  home_.writeCatalog(json::array({e}));
  const ChildRun resumed = transcribe(kLocale);
  const json done = checkedRun(resumed, kFirstUse);
  ASSERT_TRUE(done.is_object()) << resumed;
  EXPECT_EQ(done["text"], systemModelResult()["text"]);
  const std::vector<std::string> expectedRequests = {
      "/stall/en-GB.tar.gz range=-",
      "/files/en-GB.tar.gz range=bytes=" + std::to_string(kept) + "-"};
  EXPECT_EQ(server_->requests(), expectedRequests) << "the rest only, from where it stopped";
  expectInstalledAndClean();
  expectLocales({"en-GB", "en-US"}, {"en-GB", "en-US"});
}

TEST_F(ModelDownloadTest, ConcurrentFirstRunsDownloadOnceAndBothSucceed) {
  const json e = entry(Form::kFiles, "/slow/" + std::to_string(kSlowBytesPerSecond) + "/");
  home_.writeCatalog(json::array({e}));
  ChildRun runs[2];
  std::thread a([&] { runs[0] = transcribe(kLocale); });
  std::thread b([&] { runs[1] = transcribe(kLocale); });
  const json expected = systemModelResult();
  a.join();
  b.join();

  bool someDownloaded = false;
  for (const ChildRun& run : runs) {
    const json done = checkedRun(run, kMaybeDownloading);
    EXPECT_EQ(done.value("text", json()), expected["text"]) << run;
    someDownloaded |= run.stdoutText.find("downloading_model") != std::string::npos;
  }
  EXPECT_TRUE(someDownloaded);
  for (const std::string& u : downloadUrls(e)) {
    EXPECT_EQ(server_->requestCount(pathOf(u)), 1) << u;
  }
  expectInstalledAndClean();
  expectLocales({"en-GB", "en-US"}, {"en-GB", "en-US"});
}

}  // namespace
}  // namespace orvo::testing
