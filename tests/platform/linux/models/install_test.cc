// Downloads and installations against the loopback model server: first
// use, the installed second run, resumed and concurrent downloads, and a
// hostile or broken server in every way the downloader has to refuse.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/models/catalog.h"
#include "platform/linux/models/downloader.h"
#include "platform/linux/models/file_digest.h"
#include "platform/linux/models/file_tree.h"
#include "platform/linux/models/model_files.h"
#include "platform/linux/models/model_store.h"
#include "posix/file_io.h"
#include "support/fixture_files.h"
#include "support/model_server.h"
#include "support/scoped_temp_dir.h"

namespace orvo::models {
namespace {

using nlohmann::json;
using testing::fileSize;
using testing::ModelServer;
using testing::readFile;
using testing::ScopedTempDir;
using testing::sha256OfFile;
using testing::TarItem;
using testing::writeFile;

// The inner en-us folder below this path holds the acoustic model; the dictionary and the binary
// language model lie beside that folder. Where the inner folder is absent, the test that needs it
// is skipped.
constexpr char kSystemDebianModel[] = "/usr/share/pocketsphinx/model/en-us";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Files served by the loopback server, made once for the whole suite.
struct Served {
  // Declared first so that it is destroyed last: members go in reverse order, so the server is
  // gone before the folder it serves from.
  ScopedTempDir dir;
  // A subfolder of dir, so the certificate, the key and the place where escape.txt would appear
  // all lie outside what the server offers.
  std::string root;  // served folder
  std::string cert;
  std::string key;
  // Whether makeCertificate succeeded. When false the server was started without a certificate,
  // and tests that need https skip themselves or leave out their https cases.
  bool tls = false;
  std::unique_ptr<ModelServer> server;
  // Stays empty until makeRealModelFiles has run on a machine with the Debian model, so emptiness
  // doubles as the signal to skip.
  std::string realDictionary;  // the dictionary of the files form

  std::string path(const std::string& name) const { return root + "/" + name; }
};

// Shared by the tests of a suite. InstallTest, RefusalTest and VoskInstallTest all inherit the
// set-up and tear-down that make and delete it, so each of the three suites gets its own folder
// and server. Anything a test leaves in the served folder is seen by later tests of the same
// suite.
Served* gServed = nullptr;

// A linear congruential generator with a fixed seed, so each call gives the same bytes and
// checksums can be compared between calls. A shorter result is a prefix of a longer one. The top
// byte of the state is taken because the low bits repeat after few steps; the first byte is 0xD3.
// The output hardly compresses, which keeps the test archive big enough to cut in half or resume.
std::string pseudoRandom(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The fake model: a real (tiny) ARPA language model and dictionary, and an
// acoustic model folder that only the stub validator accepts.
const std::vector<std::pair<std::string, std::string>>& fakeModelFiles() {
  // Paths are relative to "model/" in the archive and to "fake/" in the served folder. The order
  // is relied on: withEntry counts positions from it, and the pinned-archive test expects
  // acoustic/feat.params as the first pin. LICENSE is the one file that no catalogue entry names
  // as a part of the model, which is what the pin test needs.
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"acoustic/feat.params", "-lowerf 130\n-upperf 3800\n-samprate 8000\n"},
      {"acoustic/mdef", "fake mdef\n"},
      {"acoustic/means", pseudoRandom(200000)},
      {"dict.txt", "hello HH AH L OW\nworld W ER L D\n"},
      {"lm.arpa", testing::tinyArpa({"hello", "world"})},
      {"LICENSE", "Test licence.\n"},
  };
  return files;
}

// For a regular file callers give either content or fromFile, and leave the other empty; linkTo
// matters for the two link kinds. Arguments are taken by value and moved, so a large content is
// not copied a second time.
TarItem tarItem(const std::string& name, TarItem::Kind kind,
                std::string content = "", std::string linkTo = "",
                std::string fromFile = "") {
  TarItem item;
  item.name = name;
  item.kind = kind;
  item.content = std::move(content);
  item.linkTo = std::move(linkTo);
  item.fromFile = std::move(fromFile);
  return item;
}

std::vector<TarItem> fakeTarItems() {
  // One folder is spelled with a leading "./" and the other without, so the unpacker has to treat
  // both spellings as the same tree.
  std::vector<TarItem> items = {tarItem("./model/", TarItem::Kind::kDir),
                                tarItem("model/acoustic/", TarItem::Kind::kDir)};
  for (const auto& [name, content] : fakeModelFiles()) {
    items.push_back(tarItem("model/" + name, TarItem::Kind::kFile, content));
  }
  return items;
}

std::vector<TarItem> withEntry(TarItem extra) {
  std::vector<TarItem> items = fakeTarItems();
  // Index 3 comes after the two folders and acoustic/feat.params. The extra entry thus sits in the
  // middle: when it is refused, an ordinary file has already come before it and others still
  // follow, so the clean-up has real work to do. The list must keep at least three items for this
  // to be valid.
  items.insert(items.begin() + 3, std::move(extra));
  return items;
}

// Order matters here: the plain files are written first because the gzip forms are made by reading
// them back, and the server is started last, when the folder is complete.
void makeServedFiles(Served& s) {
  s.root = s.dir.path() + "/srv";
  for (const auto& [name, content] : fakeModelFiles()) {
    writeFile(s.path("fake/" + name), content);
  }
  testing::writeGzip(s.path("fake/dict.txt.gz"), readFile(s.path("fake/dict.txt")));
  // The language model as three parts of one gzip file.
  testing::writeGzip(s.dir.path() + "/lm.arpa.gz", readFile(s.path("fake/lm.arpa")));
  std::string gz = readFile(s.dir.path() + "/lm.arpa.gz");
  // Integer division, so the last part takes the remainder: 100 bytes would split into 33, 33 and
  // 34. The cuts ignore the gzip structure, so the second and third parts mean nothing alone, and
  // the installer has to join the parts in order before it decompresses.
  std::size_t third = gz.size() / 3;
  writeFile(s.path("fake/lm.arpa.gz.part-00"), gz.substr(0, third));
  writeFile(s.path("fake/lm.arpa.gz.part-01"), gz.substr(third, third));
  writeFile(s.path("fake/lm.arpa.gz.part-02"), gz.substr(2 * third));
  // Served where a gzip file is promised, with a matching checksum and size, so that the failure
  // can come from the decompression alone.
  writeFile(s.path("fake/not-gzip.txt"), "plain text\n");

  testing::writeTarGz(s.path("fake.tar.gz"), fakeTarItems());
  // The path resolves to one level above the folder the archive is unpacked into. It begins with
  // an ordinary "model/", so a check that looks just at the start of a name would let it pass.
  testing::writeTarGz(s.path("dotdot.tar.gz"),
                      withEntry(tarItem("model/../../escape.txt", TarItem::Kind::kFile, "x")));
  // Points into the suite's own temporary folder, so an unpacker that obeyed it would leave a file
  // there, which run() looks for after each case.
  testing::writeTarGz(s.path("absolute.tar.gz"),
                      withEntry(tarItem(s.dir.path() + "/escape.txt", TarItem::Kind::kFile, "x")));
  testing::writeTarGz(s.path("symlink.tar.gz"),
                      withEntry(tarItem("model/outside", TarItem::Kind::kSymlink, "", "/")));
  // The link target is a file that exists. The link could therefore be made if the unpacker tried,
  // and a refusal has to come from the rule against links and not from a missing target.
  testing::writeTarGz(s.path("hardlink.tar.gz"),
                      withEntry(tarItem("model/hard", TarItem::Kind::kHardlink, "",
                                 s.dir.path() + "/srv/fake/LICENSE")));
  testing::writeTarGz(s.path("fifo.tar.gz"), withEntry(tarItem("model/fifo", TarItem::Kind::kFifo)));
  testing::writeTarGz(s.path("device.tar.gz"),
                      withEntry(tarItem("model/null", TarItem::Kind::kCharDevice)));
  // 12 << 20 is 12582912 zero bytes, which gzip shrinks to a small download. The archive is well
  // formed and its own size is honest; it is the unpacked size that breaks the limit set in the
  // catalogue entry.
  testing::writeTarGz(s.path("bomb.tar.gz"),
                      withEntry(tarItem("model/zeros", TarItem::Kind::kFile,
                                 std::string(12 << 20, '\0'))));
  std::vector<TarItem> noDict = fakeTarItems();
  // Drops one entry by its exact name. The archive stays readable, so the missing file shows up
  // only when the unpacked tree is compared with the catalogue entry.
  std::erase_if(noDict, [](const TarItem& i) { return i.name == "model/dict.txt"; });
  testing::writeTarGz(s.path("nodict.tar.gz"), noDict);

  s.cert = s.dir.path() + "/cert.pem";
  s.key = s.dir.path() + "/key.pem";
  s.tls = testing::makeCertificate(s.cert, s.key);
  s.server = s.tls ? std::make_unique<ModelServer>(s.root, s.cert, s.key)
                   : std::make_unique<ModelServer>(s.root);
}

// Made by the one test that uses them: the Debian model is large.
void makeRealModelFiles(Served& s) {
  // From the Debian model: the whole model as an archive (its language
  // model is binary already), and as files its acoustic model with a tiny
  // ARPA language model and a gzip dictionary of its words.
  std::string debian = kSystemDebianModel;
  // Does nothing when the files were made before or the Debian model is absent. The caller tells
  // these apart by looking at realDictionary afterwards.
  if (s.realDictionary.empty() && isDirectory(debian + "/en-us")) {
    std::vector<TarItem> real = {tarItem("en-us/", TarItem::Kind::kDir)};
    for (const std::string& name : testing::listDir(debian + "/en-us")) {
      // The archive takes the file from disk by its path, while the line below also puts a copy
      // into the served folder, so the archive form and the file-list form offer the same acoustic
      // model.
      real.push_back(tarItem("en-us/" + name, TarItem::Kind::kFile, "", "",
                             debian + "/en-us/" + name));
      writeFile(s.path("real/en-us/" + name), readFile(debian + "/en-us/" + name));
    }
    for (const char* name : {"cmudict-en-us.dict", "en-us.lm.bin"}) {
      real.push_back(tarItem(name, TarItem::Kind::kFile, "", "", debian + "/" + name));
    }
    testing::writeTarGz(s.path("real.tar.gz"), real);
    std::string words;
    std::istringstream dict(readFile(debian + "/cmudict-en-us.dict"));
    for (std::string line; std::getline(dict, line);) {
      // The space after each word is part of the match, so "hello " takes the line "hello HH AH L
      // OW" but neither "hello(2) ..." nor a longer word that starts the same way. The kept lines
      // stay in the order of the full dictionary.
      for (const char* w : {"hello ", "world ", "go "}) {
        if (line.rfind(w, 0) == 0) words += line + "\n";
      }
    }
    s.realDictionary = words;
    testing::writeGzip(s.path("real/dict.txt.gz"), words);
    // The words are the same three as in the dictionary above, so the decoder finds a
    // pronunciation for what the language model mentions.
    writeFile(s.path("real/lm.arpa"), testing::tinyArpa({"hello", "world", "go"}));
  }

}

// Builds a decoder the way the recogniser does; the real check that the
// store's validator makes in the tool.
Status decoderValidator(const InstalledModel& m) {
  // Kept in a local because cmd_ln_init takes plain C pointers in a variable argument list: the
  // string has to outlive the call, and the list has to end with nullptr.
  std::string rate = std::to_string(m.sampleRate);
  cmd_ln_t* config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", m.acousticModelDir.c_str(), "-lm",
                  m.languageModelPath.c_str(), "-dict", m.dictionaryPath.c_str(),
                  "-samprate", rate.c_str(), nullptr);
  if (config == nullptr) return Status::Error("decoder configuration refused");
  ps_decoder_t* decoder = ps_init(config);
  // ps_init keeps its own reference to the configuration, so ours is released straight away. Doing
  // it before the null check covers the failing path as well.
  cmd_ln_free_r(config);
  if (decoder == nullptr) return Status::Error("decoder could not be built");
  ps_free(decoder);
  return Status::Ok();
}

// Binds to port 0, so the kernel picks a free port, reads the number back and closes the socket
// without ever listening. A later connection to that port is refused, as long as no other process
// takes the port in between. The number must be read before the close.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Result of one install() call. If no request could be made, samples stays empty and last stays 0,
// so the progress checks then say nothing about the download.
struct Outcome {
  Status status;
  // Written by the sampling thread alone while it runs, and read by the test after that thread was
  // joined, so it needs no lock.
  std::vector<double> samples;  // progress read from another thread
  double last = 0;
};

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initializeModelStoreLibraries();
    // The pointer is null again after each suite's tear-down, so the next suite that inherits this
    // function builds its files anew.
    if (gServed == nullptr) {
      gServed = new Served;
      makeServedFiles(*gServed);
    }
  }

  static void TearDownTestSuite() {
    delete gServed;
    gServed = nullptr;
  }

  // Ends a death test's child (its own process, started afresh in the
  // threadsafe style): its server and folders go first, as _Exit skips
  // every destructor.
  [[noreturn]] void endChild(bool ok) {
    std::filesystem::remove_all(dir_.path());
    TearDownTestSuite();
    // The exit code is the child's one way to report. An EXPECT that fails inside a death test's
    // child is not counted by the parent, so the child bodies gather their conditions in a bool
    // and pass it here, and EXPECT_EXIT waits for 0.
    std::_Exit(ok ? 0 : 1);
  }

  void SetUp() override {
    ASSERT_TRUE(server().running()) << "model_server.py did not start";
    // The server outlives the single test, so its log is emptied here; tests can then compare
    // absolute request counts.
    server().clearRequests();
    config_.storeDir = dir_.path() + "/data/models";
    config_.userCatalogPath = dir_.path() + "/config/catalog.json";
    // A folder that does not exist, and below it an empty list for Vosk. Without this a model
    // installed on the machine could be found first, and the store would have nothing to download.
    config_.systemModelDir = dir_.path() + "/no-system-model";
    config_.systemVoskModelDirs = {};
    // The test server's own certificate is the authority to check against, which lets https
    // downloads from it pass verification.
    config_.caFile = gServed->cert;
    validator_ = [this](const InstalledModel& m) { return stubValidate(m); };
  }

  static const ModelServer& server() { return *gServed->server; }
  static std::string served(const std::string& name) { return gServed->path(name); }

 public:

  // The fake model as one archive at `url`, checksum and size of `file`.
  json archiveEntry(const std::string& url, const std::string& file = "fake.tar.gz") {
    return {{"locale", "en-GB"},
            {"url", url},
            {"sha256", sha256OfFile(served(file))},
            {"size", fileSize(served(file))},
            {"acousticModel", "model/acoustic"},
            {"languageModel", "model/lm.arpa"},
            {"dictionary", "model/dict.txt"}};
  }

  // The fake model as files served under `mode` ("/files/"), with a gzip
  // dictionary and a language model in three gzip parts (listed out of
  // order).
  json filesEntry(const std::string& mode = "/files/") {
    // Checksum and size are those of the bytes as served, so for a gzip item they describe the
    // compressed file; path is the name it has in the list.
    auto file = [&](const std::string& path, const std::string& servedName) {
      return json{{"path", path},
                  {"url", server().http(mode + "fake/" + servedName)},
                  {"sha256", sha256OfFile(served("fake/" + servedName))},
                  {"size", fileSize(served("fake/" + servedName))}};
    };
    json files = json::array();
    for (const char* name : {"acoustic/feat.params", "acoustic/mdef", "acoustic/means"}) {
      files.push_back(file(name, name));
    }
    json dict = file("dict.txt", "dict.txt.gz");
    dict["gzip"] = true;
    files.push_back(dict);
    // partIndex and not the position in the list gives the order for joining. The three items
    // become lm.arpa.gz, which is decompressed to lm.arpa and then converted. The whole list has
    // eight items, with acoustic/mdef at index 1 and dict.txt at index 3; the failure cases change
    // items by these positions.
    for (int i : {2, 0, 1}) {
      std::string name = "lm.arpa.gz.part-0" + std::to_string(i);
      json part = file(name, name);
      part.update({{"gzip", true}, {"concatenateInto", "lm.arpa.gz"},
                   {"installAs", "lm.arpa"}, {"partIndex", i}});
      files.push_back(part);
    }
    files.push_back(file("LICENSE", "LICENSE"));
    return {{"locale", "en-GB"},
            {"files", files},
            {"acousticModel", "acoustic"},
            {"languageModel", "lm.arpa"},
            {"dictionary", "dict.txt"}};
  }

 protected:
  // Replaces the user catalogue with one that holds just this entry. includeBuiltin is false so
  // that no built-in model can answer for the locale. Cases that wait for a stall pass 1 second,
  // as the default would hold the test up for 30.
  void writeCatalog(const json& entry, double lowSpeedSeconds = 30) {
    writeFile(config_.userCatalogPath,
              json{{"includeBuiltin", false},
                   {"connectTimeoutSeconds", 5},
                   {"lowSpeedTimeoutSeconds", lowSpeedSeconds},
                   {"models", {entry}}}
                  .dump());
  }

  // Stands in for loading the model: it checks that the expected files exist, and records the call
  // count, the progress at that moment and the model it was given, for tests to look at
  // afterwards.
  Status stubValidate(const InstalledModel& m) {
    ++validatorCalls_;
    // progress_ is null until install() has made a request, and the validator may be handed to a
    // store by a test that never calls install().
    if (progress_) progressAtValidation_ = progress_->fractionCompleted();
    validated_ = m;
    if (m.engine == ModelEngine::kVosk) {
      for (const char* f : kVoskRequiredFiles) {
        if (!isRegularFile(m.modelDir + "/" + f)) {
          return Status::Error("stub: missing " + m.modelDir + "/" + f);
        }
      }
      return Status::Ok();
    }
    // feat.params is checked as the witness for the whole acoustic model folder; the other
    // acoustic files are fakes that a real decoder would not load.
    for (const std::string& f : {m.acousticModelDir + "/feat.params",
                                 m.languageModelPath, m.dictionaryPath}) {
      if (!isRegularFile(f)) return Status::Error("stub: missing " + f);
    }
    // Refusing an ARPA file here pins down the order of work: the language model has to be
    // converted before the validator is called, otherwise the fake installs would fail.
    if (isArpaLanguageModel(m.languageModelPath)) {
      return Status::Error("stub: language model not converted");
    }
    return Status::Ok();
  }

  // Runs one complete installation through a new store, while a second thread reads the progress
  // as a user interface would. The samples let expectMonotonic check what a watcher sees during
  // the download and not just at its end.
  Outcome install(const std::string& locale = "en-GB") {
    Outcome out;
    ModelStore store(config_, validator_);
    StatusOr<std::unique_ptr<AssetInstallationRequest>> request =
        store.installationRequest(Locale{locale});
    if (!request.ok()) {
      out.status = request.status();
      return out;
    }
    // A null request means the store sees nothing to install. Here it is turned into an error, so
    // a test that expects a download cannot succeed because a model was already there.
    if (request.value() == nullptr) {
      out.status = Status::Error("no installation request");
      return out;
    }
    // Fetched before the download starts and kept in the fixture, so that both the sampling thread
    // and stubValidate can read it while downloadAndInstall runs.
    progress_ = request.value()->progress();
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        out.samples.push_back(progress_->fractionCompleted());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    out.status = request.value()->downloadAndInstall();
    // The flag is set after the blocking call, on success and failure alike; otherwise join would
    // wait for ever. The final value is read after the join, so it is never older than the last
    // sample.
    done = true;
    sampler.join();
    out.last = progress_->fractionCompleted();
    return out;
  }

  std::vector<std::string> storeNames() const { return testing::listDir(config_.storeDir); }

  std::vector<std::string> partFiles() const {
    std::vector<std::string> parts;
    for (const std::string& n : storeNames()) {
      // The size test keeps substr in range and demands at least one character before the suffix:
      // "ab.part" counts, a bare ".part" does not.
      if (n.size() > 5 && n.substr(n.size() - 5) == ".part") parts.push_back(n);
    }
    return parts;
  }

  // What every failure must leave: no model, no temporary folder, no lock
  // file; at most resumable .part files.
  void expectNothingInstalled(const std::string& why) {
    for (const std::string& name : storeNames()) {
      EXPECT_TRUE(name.size() > 5 && name.substr(name.size() - 5) == ".part")
          << why << ": left " << name;
    }
    // A new store, so the answer comes from what is on disk. kSupported means that the catalogue
    // still offers the locale but no model for it is installed.
    ModelStore store(config_, validator_);
    EXPECT_EQ(store.status(Locale{"en-GB"}), AssetStatus::kSupported) << why;
    EXPECT_TRUE(store.installedLocales().empty()) << why;
  }

  void expectInstalled(const std::string& languageModel = "model/lm.lm.bin") {
    // Comparing the complete listing also proves that no .part file, temporary folder or lock file
    // is left beside the model.
    EXPECT_EQ(storeNames(), (std::vector<std::string>{"en-GB"}));
    ModelStore store(config_, validator_);
    EXPECT_EQ(store.status(Locale{"en-GB"}), AssetStatus::kInstalled);
    // Asks with another spelling of the same locale on purpose: the lookup has to treat "en_gb" as
    // "en-GB".
    StatusOr<InstalledModel> model = store.installedModel(Locale{"en_gb"});
    ASSERT_TRUE(model.ok()) << model.status().description();
    // The default argument is the converted name: lm.arpa in the archive becomes lm.lm.bin. A test
    // with another layout passes its own path, relative to the locale's folder.
    EXPECT_EQ(model.value().languageModelPath,
              config_.storeDir + "/en-GB/" + languageModel);
    EXPECT_FALSE(isArpaLanguageModel(model.value().languageModelPath));
  }

  // A partial download is named after the checksum the catalogue announces, not after the address.
  // Bytes received from one address can therefore be continued from another that promises the same
  // file, which the resume test relies on.
  std::string partPathFor(const std::string& servedName) const {
    return config_.storeDir + "/" + sha256OfFile(served(servedName)) + ".part";
  }

  ScopedTempDir dir_;
  ModelStoreConfig config_;
  // Each store is given the current value when it is built, so a test that wants another validator
  // has to assign it before calling install().
  ModelValidator validator_;
  std::shared_ptr<const AssetProgress> progress_;
  int validatorCalls_ = 0;
  InstalledModel validated_;
  // Stays at -1 when the validator never saw a running installation, so a test that expects at
  // least 0.9 fails in that case too.
  double progressAtValidation_ = -1;
};

// Progress may pause but not go back: 0.2, 0.5, 0.5 passes, while 0.5 followed by 0.4 fails. Each
// sample must lie between 0 and 1, and the final value may not be below the last sample.
void expectMonotonic(const Outcome& o) {
  double previous = 0;
  for (double f : o.samples) {
    EXPECT_GE(f, previous);
    EXPECT_GE(f, 0.0);
    EXPECT_LE(f, 1.0);
    previous = f;
  }
  EXPECT_GE(o.last, previous);
}

TEST_F(InstallTest, FirstUseFromArchiveThenInstalled) {
  writeCatalog(archiveEntry(server().http("/files/fake.tar.gz")));
  Outcome o = install();
  ASSERT_TRUE(o.status.ok()) << o.status.description();
  expectMonotonic(o);
  EXPECT_EQ(o.last, 1.0);
  // The validator runs after every download and the conversion, before
  // the folder is moved into place.
  EXPECT_EQ(validatorCalls_, 1);
  // The download does not take the bar to its end: a share is held back for validation and the
  // move into place, so the user does not see 100 per cent while a failure is still possible.
  EXPECT_GE(progressAtValidation_, 0.9);
  EXPECT_LT(progressAtValidation_, 1.0);
  expectInstalled();

  std::string model = config_.storeDir + "/en-GB/";
  EXPECT_EQ(readFile(model + "model/dict.txt"), readFile(served("fake/dict.txt")));
  EXPECT_EQ(readFile(model + "model/LICENSE"), readFile(served("fake/LICENSE")));
  // The ARPA source must be gone once the binary form exists, or the model would take up the space
  // twice.
  EXPECT_FALSE(isRegularFile(model + "model/lm.arpa"));
  json manifest = json::parse(readFile(model + "manifest.json"));
  EXPECT_EQ(manifest["locale"], "en-GB");
  EXPECT_EQ(manifest["acousticModel"], "model/acoustic");
  EXPECT_EQ(manifest["languageModel"], "model/lm.lm.bin");
  EXPECT_EQ(manifest["dictionary"], "model/dict.txt");
  // The catalogue entry gives no rate; 8000 matches the -samprate line in the fake feat.params.
  EXPECT_EQ(manifest["sampleRate"], 8000);
  EXPECT_EQ(manifest["source"], server().http("/files/fake.tar.gz"));
  ASSERT_EQ(manifest["files"].size(), 1u);
  EXPECT_EQ(manifest["files"][0]["sha256"], sha256OfFile(served("fake.tar.gz")));
  // One request in total: no separate query for the size and no second attempt.
  EXPECT_EQ(server().requests().size(), 1u);

  // The second run finds the model and asks the server nothing.
  ModelStore again(config_, validator_);
  EXPECT_EQ(again.status(Locale{"en-GB"}), AssetStatus::kInstalled);
  StatusOr<std::unique_ptr<AssetInstallationRequest>> request =
      again.installationRequest(Locale{"en-GB"});
  ASSERT_TRUE(request.ok());
  // For an installed locale the store answers with success and a null request, which is different
  // from an error.
  EXPECT_EQ(request.value(), nullptr);
  EXPECT_EQ(again.installedModel(Locale{"en-GB"}).value().sampleRate, 8000);
  EXPECT_EQ(server().requests().size(), 1u);
}

TEST_F(InstallTest, FirstUseFromFilesJoinsPartsAndDecompresses) {
  writeCatalog(filesEntry());
  Outcome o = install();
  ASSERT_TRUE(o.status.ok()) << o.status.description();
  expectMonotonic(o);
  EXPECT_EQ(o.last, 1.0);
  expectInstalled("lm.lm.bin");
  std::string model = config_.storeDir + "/en-GB/";
  EXPECT_EQ(readFile(model + "dict.txt"), readFile(served("fake/dict.txt")));
  EXPECT_EQ(readFile(model + "acoustic/means"), readFile(served("fake/acoustic/means")));
  EXPECT_EQ(readFile(model + "LICENSE"), readFile(served("fake/LICENSE")));
  EXPECT_FALSE(isRegularFile(model + "lm.arpa"));
  // The joined gzip file is an intermediate step, so it has to disappear just like the
  // decompressed ARPA file.
  EXPECT_FALSE(isRegularFile(model + "lm.arpa.gz"));
  // The manifest lists downloads, not installed files: three acoustic files, the dictionary, three
  // language model parts and the licence make eight, although they end up as six model files.
  EXPECT_EQ(json::parse(readFile(model + "manifest.json"))["files"].size(), 8u);
  EXPECT_EQ(server().requests().size(), 8u);
}

TEST_F(InstallTest, RealDecoderAcceptsTheInstalledDebianModel) {
  makeRealModelFiles(*gServed);
  if (gServed->realDictionary.empty()) {
    GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  }
  // With this validator the installation itself has to load the model with PocketSphinx before it
  // counts as a success.
  validator_ = decoderValidator;
  auto realFile = [&](const std::string& path, const std::string& servedName) {
    return json{{"path", path},
                {"url", server().http("/files/real/" + servedName)},
                {"sha256", sha256OfFile(served("real/" + servedName))},
                {"size", fileSize(served("real/" + servedName))}};
  };
  json files = json::array();
  for (const std::string& name : testing::listDir(served("real/en-us"))) {
    files.push_back(realFile("en-us/" + name, "en-us/" + name));
  }
  json dict = realFile("dict.txt", "dict.txt.gz");
  dict["gzip"] = true;
  files.push_back(dict);
  files.push_back(realFile("lm.arpa", "lm.arpa"));
  struct Form {
    const char* name;
    json entry;
    std::string languageModel;
    std::string dictionary;
  };
  // The archive brings a binary language model, which keeps its name; the file list brings an ARPA
  // model, which is converted to lm.lm.bin. The archive entry also leaves out the size, so the
  // download has to work with the checksum alone.
  const Form forms[] = {
      {"archive",
       {{"locale", "en-GB"},
        {"url", server().http("/files/real.tar.gz")},
        {"sha256", sha256OfFile(served("real.tar.gz"))},
        {"acousticModel", "en-us"},
        {"languageModel", "en-us.lm.bin"},
        {"dictionary", "cmudict-en-us.dict"}},
       "en-us.lm.bin",
       readFile(std::string(kSystemDebianModel) + "/cmudict-en-us.dict")},
      {"files",
       {{"locale", "en-GB"},
        {"files", files},
        {"acousticModel", "en-us"},
        {"languageModel", "lm.arpa"},
        {"dictionary", "dict.txt"}},
       "lm.lm.bin",
       gServed->realDictionary},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // The forms share one locale, so the first model has to go or the second form would find it
    // installed and get no request.
    std::filesystem::remove_all(config_.storeDir);
    writeCatalog(form.entry);
    Outcome o = install();
    ASSERT_TRUE(o.status.ok()) << o.status.description();
    ModelStore store(config_, validator_);
    StatusOr<InstalledModel> model = store.installedModel(Locale{"en-GB"});
    ASSERT_TRUE(model.ok());
    EXPECT_EQ(model.value().sampleRate, 16000);
    EXPECT_EQ(model.value().languageModelPath,
              config_.storeDir + "/en-GB/" + form.languageModel);
    EXPECT_EQ(readFile(model.value().dictionaryPath), form.dictionary);
    // Loaded once more from the final folder. The validator ran while the model was still in its
    // temporary place, so this catches paths that broke with the move.
    Status decoder = decoderValidator(model.value());
    EXPECT_TRUE(decoder.ok()) << decoder.description();
  }
}

struct RefusalCase {
  const char* name;
  // The catalogue entry, from the fixture.
  std::function<json(InstallTest&)> entry;
  // Matched as a part of the description, so a case can leave out what varies between runs, such
  // as the server's port.
  const char* expected;  // in the description
  // kKept: resumable bytes or verified files of a list stay as .part files.
  enum class Part { kNone, kKept } part = Part::kNone;
  double lowSpeedSeconds = 30;
};

// Each case is refused, leaves no model, no temporary folder and no lock,
// and keeps a .part file only when it holds resumable bytes.
class RefusalTest : public InstallTest {
 public:
  // These three are static so that the case lambdas, which capture nothing, can call them.
  static std::string http(const std::string& p) { return server().http(p); }
  static std::string https(const std::string& p) { return server().https(p); }
  static std::string sha(const std::string& f) { return sha256OfFile(served(f)); }

 protected:
  void run(const RefusalCase& c) {
    SCOPED_TRACE(c.name);
    // More than tidiness: many cases announce the same fake.tar.gz, so a .part file left by one
    // case has the name the next case would resume from, and the next case would then test
    // something else.
    std::filesystem::remove_all(config_.storeDir);
    writeCatalog(c.entry(*this), c.lowSpeedSeconds);
    Outcome o = install();
    // A failed ASSERT leaves run() but not the test that called it, so the remaining cases are
    // still tried.
    ASSERT_FALSE(o.status.ok());
    EXPECT_TRUE(contains(o.status.description(), c.expected))
        << "description: " << o.status.description();
    expectMonotonic(o);
    EXPECT_LT(o.last, 1.0);
    expectNothingInstalled(c.name);
    if (c.part == RefusalCase::Part::kNone) {
      // The text after << is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(partFiles().empty()) << "left " << partFiles().front();
    } else {
      EXPECT_FALSE(partFiles().empty());
    }
    EXPECT_FALSE(isRegularFile(gServed->dir.path() + "/escape.txt"));
  }
};

TEST_F(RefusalTest, BrokenOrHostileServers) {
  using P = RefusalCase::Part;
  // Values left out at the end of a case take the defaults: no .part file may remain, and the
  // low-speed limit is 30 seconds. A stall in the body and a cut connection keep the bytes they
  // received, whereas a stall before the headers has none to keep.
  const RefusalCase kCases[] = {
      {"wrong checksum",
       [](InstallTest& t) {
         json e = t.archiveEntry(http("/files/fake.tar.gz"));
         // The digest of another real file, so it has the right form and just does not match. A
         // complete file with a wrong checksum offers nothing to resume, so no .part file may
         // stay.
         e["sha256"] = sha("bomb.tar.gz");
         return e;
       },
       "校验失败：fake.tar.gz 的 SHA-256 不符"},
      {"server size differs from the catalogue",
       [](InstallTest& t) {
         json e = t.archiveEntry(http("/files/fake.tar.gz"));
         // One byte more than the file has. The bytes themselves are good, so this is refused on
         // the size alone.
         e["size"] = e["size"].get<int>() + 1;
         return e;
       },
       "与预期的"},
      {"404", [](InstallTest& t) { return t.archiveEntry(http("/files/missing.tar.gz")); },
       "下载失败（HTTP 404）：http://127.0.0.1:"},
      {"500", [](InstallTest& t) { return t.archiveEntry(http("/status/500/x")); },
       "下载失败（HTTP 500）"},
      {"HTML page with status 200, no size in the catalogue",
       [](InstallTest& t) {
         json e = t.archiveEntry(http("/html/fake.tar.gz"));
         // Without a size there is nothing to compare the length of the page with, so the checksum
         // is the last check that can notice it. The next case keeps the size and is refused on
         // that instead.
         e.erase("size");
         return e;
       },
       "的 SHA-256 不符"},
      {"HTML page with status 200",
       [](InstallTest& t) { return t.archiveEntry(http("/html/fake.tar.gz")); },
       "服务器报告的大小"},
      {"more bytes than announced, with a length",
       [](InstallTest& t) { return t.archiveEntry(http("/extra/fake.tar.gz")); },
       "服务器报告的大小"},
      {"more bytes than announced, without a length",
       [](InstallTest& t) { return t.archiveEntry(http("/nolength/fake.tar.gz")); },
       "超过了预期", P::kKept},
      {"stall in the body",
       [](InstallTest& t) { return t.archiveEntry(http("/stall/fake.tar.gz")); },
       "服务器长时间没有响应", P::kKept, 1},
      {"stall before the headers",
       [](InstallTest& t) { return t.archiveEntry(http("/stallhead/fake.tar.gz")); },
       "服务器长时间没有响应", P::kNone, 1},
      {"connection closed mid-way",
       [](InstallTest& t) { return t.archiveEntry(http("/cut/fake.tar.gz")); },
       "连接中断", P::kKept},
      {"connection refused",
       [](InstallTest& t) {
         return t.archiveEntry("http://127.0.0.1:" + std::to_string(closedPort()) +
                               "/fake.tar.gz");
       },
       "无法连接服务器"},
      {"redirect from http to file",
       [](InstallTest& t) {
         // The target is the right archive with the right checksum, so following the redirect
         // would lead to a working installation. The case can therefore pass only through the rule
         // about schemes.
         return t.archiveEntry(http("/redirect/302?to=file://" + served("fake.tar.gz")));
       },
       "拒绝从 http 重定向到 file"},
      {"endless redirects", [](InstallTest& t) { return t.archiveEntry(http("/loop")); },
       "重定向次数过多"},
      {"archive with a .. entry",
       [](InstallTest& t) { return t.archiveEntry(http("/files/dotdot.tar.gz"), "dotdot.tar.gz"); },
       "模型包含不安全的条目：model/../../escape.txt"},
      {"archive with an absolute path",
       [](InstallTest& t) {
         return t.archiveEntry(http("/files/absolute.tar.gz"), "absolute.tar.gz");
       },
       "模型包含不安全的条目：/"},
      {"archive with a symbolic link",
       [](InstallTest& t) {
         return t.archiveEntry(http("/files/symlink.tar.gz"), "symlink.tar.gz");
       },
       "模型包含不安全的条目：model/outside"},
      {"archive with a hard link",
       [](InstallTest& t) {
         return t.archiveEntry(http("/files/hardlink.tar.gz"), "hardlink.tar.gz");
       },
       "模型包含不安全的条目：model/hard"},
      {"archive with a FIFO",
       [](InstallTest& t) { return t.archiveEntry(http("/files/fifo.tar.gz"), "fifo.tar.gz"); },
       "模型包含不安全的条目：model/fifo"},
      {"archive with a device",
       [](InstallTest& t) {
         return t.archiveEntry(http("/files/device.tar.gz"), "device.tar.gz");
       },
       "模型包含不安全的条目：model/null"},
      {"decompression bomb",
       [](InstallTest& t) {
         json e = t.archiveEntry(http("/files/bomb.tar.gz"), "bomb.tar.gz");
         // 4 << 20 is 4194304 bytes, a third of the zeros in the archive. Checksum and size of the
         // download are correct, so the limit has to act during unpacking.
         e["maxUnpackedBytes"] = 4 << 20;
         return e;
       },
       "字节的上限"},
      {"archive without the dictionary",
       [](InstallTest& t) { return t.archiveEntry(http("/files/nodict.tar.gz"), "nodict.tar.gz"); },
       "模型缺少文件：model/dict.txt"},
      {"not an archive",
       [](InstallTest& t) {
         // The entry carries the checksum of this text file, so the download is verified
         // successfully and the failure comes from the unpacker.
         return t.archiveEntry(http("/files/fake/LICENSE"), "fake/LICENSE");
       },
       "模型文件无法解包"},
      {"one file of a list with a wrong checksum",
       [](InstallTest& t) {
         json e = t.filesEntry();
         // Index 1 is acoustic/mdef. Files of the list that did verify are kept for the next try,
         // hence kKept.
         e["files"][1]["sha256"] = sha("fake/LICENSE");
         return e;
       },
       "校验失败：acoustic/mdef 的 SHA-256 不符", P::kKept},
      {"gzip file that is not gzip",
       [](InstallTest& t) {
         json e = t.filesEntry();
         // Index 3 is the dictionary, which is still marked as gzip. Checksum and size are changed
         // along with the address, so the item passes verification and fails when it is
         // decompressed.
         e["files"][3]["url"] = http("/files/fake/not-gzip.txt");
         e["files"][3]["sha256"] = sha("fake/not-gzip.txt");
         e["files"][3]["size"] = fileSize(served("fake/not-gzip.txt"));
         return e;
       },
       "不是 gzip 格式", P::kKept},
  };
  for (const RefusalCase& c : kCases) run(c);
}

TEST_F(RefusalTest, RedirectFromHttpsToHttpIsRefused) {
  if (!gServed->tls) GTEST_SKIP() << "no openssl tool for a test certificate";
  run({"https to http",
       [](InstallTest& t) {
         return t.archiveEntry(https("/redirect/302?to=" + http("/files/fake.tar.gz")));
       },
       "拒绝从 https 重定向到 http"});
  // The one request is the redirect itself. A second entry would mean that the plain http address
  // was contacted before the rule was applied.
  EXPECT_EQ(server().requests().size(), 1u);
}

TEST_F(RefusalTest, ValidatorFailureInstallsNothing) {
  // The download is good here, so this shows that the last step also leaves neither a model nor a
  // .part file when it fails.
  validator_ = [](const InstalledModel&) { return Status::Error("无法加载语音模型：测试"); };
  run({"validator refuses",
       [](InstallTest& t) { return t.archiveEntry(http("/files/fake.tar.gz")); },
       "无法加载语音模型：测试"});
}

TEST_F(RefusalTest, UnwritableStore) {
  // A plain file stands where a folder is needed, so creating the store fails for every user.
  // Taking away write permission would not stop a test that runs as root.
  writeFile(dir_.path() + "/data/file", "x");
  config_.storeDir = dir_.path() + "/data/file/models";
  writeCatalog(archiveEntry(http("/files/fake.tar.gz")));
  Outcome o = install();
  ASSERT_FALSE(o.status.ok());
  EXPECT_TRUE(contains(o.status.description(), "无法创建文件夹")) << o.status.description();
  // The folder is prepared before the network is used, so a store that cannot be written costs no
  // download.
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(InstallTest, AllowedRedirectsAreFollowed) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"http to http",
       server().http("/redirect/301?to=" + server().http("/files/fake.tar.gz"))}};
  if (gServed->tls) {
    cases.push_back({"http to https", server().http("/redirect/302?to=" +
                                                    server().https("/files/fake.tar.gz"))});
    cases.push_back({"https to https", server().https("/redirect/307?to=" +
                                                      server().https("/files/fake.tar.gz"))});
  }
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    // Both the store and the request log are reset for each address, otherwise the second case
    // would find the model installed and the count would include earlier requests.
    std::filesystem::remove_all(config_.storeDir);
    server().clearRequests();
    writeCatalog(archiveEntry(url));
    Outcome o = install();
    ASSERT_TRUE(o.status.ok()) << o.status.description();
    expectInstalled();
    // The redirect and its target. More would mean a repeated request.
    EXPECT_EQ(server().requests().size(), 2u);
  }
}

TEST_F(InstallTest, InterruptedDownloadResumesWithARange) {
  writeCatalog(archiveEntry(server().http("/cut/fake.tar.gz")));
  Outcome cut = install();
  ASSERT_FALSE(cut.status.ok());
  std::string part = partPathFor("fake.tar.gz");
  // Rounds down: of 101 bytes the first 50 are expected in the .part file. The same number is the
  // offset that the second attempt has to ask for.
  std::uint64_t half = fileSize(served("fake.tar.gz")) / 2;
  ASSERT_TRUE(isRegularFile(part));
  EXPECT_EQ(fileSize(part), half);
  // The bytes received count, and nothing beyond them.
  EXPECT_GT(cut.last, 0.0);
  EXPECT_LT(cut.last, 0.9);

  server().clearRequests();
  // Another address for the same archive. The .part file is found because its name depends on the
  // checksum and not on the address.
  writeCatalog(archiveEntry(server().http("/files/fake.tar.gz")));
  Outcome resumed = install();
  ASSERT_TRUE(resumed.status.ok()) << resumed.status.description();
  expectMonotonic(resumed);
  // Compares the full log: a single request whose range starts at the first missing byte, for
  // example "bytes=50-" when 50 bytes are there.
  EXPECT_EQ(server().requests(),
            (std::vector<std::string>{"/files/fake.tar.gz range=bytes=" +
                                      std::to_string(half) + "-"}));
  expectInstalled();
}

TEST_F(InstallTest, ServerIgnoringTheRangeRestartsFromZero) {
  std::uint64_t half = fileSize(served("fake.tar.gz")) / 2;
  // The right length but the wrong contents. The server answers the range request with the whole
  // file; if that were appended to these bytes, or any of them were kept, the checksum would fail.
  // Success shows that the file was started again.
  writeFile(partPathFor("fake.tar.gz"), std::string(half, 'x'));
  writeCatalog(archiveEntry(server().http("/norange/fake.tar.gz")));
  Outcome o = install();
  ASSERT_TRUE(o.status.ok()) << o.status.description();
  EXPECT_EQ(server().requests(),
            (std::vector<std::string>{"/norange/fake.tar.gz range=bytes=" +
                                      std::to_string(half) + "-"}));
  expectInstalled();
}

TEST_F(InstallTest, CompletePartIsCheckedWithoutDownloadingAgain) {
  struct Case {
    const char* name;
    bool sizeInCatalogue;
    std::vector<std::string> requests;
  };
  const std::string size = std::to_string(fileSize(served("fake.tar.gz")));
  const Case kCases[] = {
      // Known size: no request at all.
      {"size known", true, {}},
      // Unknown size: the range past the end gets 416.
      {"size unknown", false, {"/files/fake.tar.gz range=bytes=" + size + "-"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_.storeDir);
    server().clearRequests();
    writeFile(partPathFor("fake.tar.gz"), readFile(served("fake.tar.gz")));
    json entry = archiveEntry(server().http("/files/fake.tar.gz"));
    if (!c.sizeInCatalogue) entry.erase("size");
    writeCatalog(entry);
    Outcome o = install();
    ASSERT_TRUE(o.status.ok()) << o.status.description();
    EXPECT_EQ(server().requests(), c.requests);
    expectInstalled();
  }
}

TEST_F(InstallTest, FileUrlsInstallAndResume) {
  // A third of the archive is already there. A file address leaves no trace in the server's log,
  // so the test rests on the result: a wrong offset would spoil the checksum.
  writeFile(partPathFor("fake.tar.gz"),
            readFile(served("fake.tar.gz")).substr(0, fileSize(served("fake.tar.gz")) / 3));
  writeCatalog(archiveEntry("file://" + served("fake.tar.gz")));
  Outcome o = install();
  ASSERT_TRUE(o.status.ok()) << o.status.description();
  expectInstalled();
}

TEST_F(InstallTest, ConcurrentInstallsDownloadOnceAndBothSucceed) {
  writeCatalog(archiveEntry(server().http("/files/fake.tar.gz")));
  Status results[2];
  auto run = [&](int i) {
    ModelStore store(config_, validator_);
    StatusOr<std::unique_ptr<AssetInstallationRequest>> r =
        store.installationRequest(Locale{"en-GB"});
    if (!r.ok()) {
      // Each thread writes its own element, so no lock is needed. If the other thread has already
      // finished, the request is null and the element keeps its default status, which counts as
      // success.
      results[i] = r.status();
    } else if (r.value() != nullptr) {
      results[i] = r.value()->downloadAndInstall();
    }
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  EXPECT_TRUE(results[0].ok()) << results[0].description();
  EXPECT_TRUE(results[1].ok()) << results[1].description();
  // Two separate stores share one download, so they have to coordinate through the store folder:
  // the later one must find the finished model instead of fetching it again.
  EXPECT_EQ(server().requests().size(), 1u);
  expectInstalled();
}

TEST_F(InstallTest, StaleTemporaryFolderIsRemovedByTheNextInstall) {
  writeFile(config_.storeDir + "/.tmp-en-gb.99999.0/model/dict.txt", "half");
  // The name begins like the stale en-gb folder up to "en". The clean-up has to match the whole
  // locale, or an installation of en-GB would delete the working folder of en.
  writeFile(config_.storeDir + "/.tmp-en.99999.0/x", "another locale's");
  writeCatalog(archiveEntry(server().http("/files/fake.tar.gz")));
  ASSERT_TRUE(install().status.ok());
  EXPECT_EQ(storeNames(), (std::vector<std::string>{".tmp-en.99999.0", "en-GB"}));
}

// In a child process: a full disk (the file size limit) fails the install
// with the reason and leaves nothing partial behind.
TEST_F(InstallTest, FullDiskFailsWithTheReason) {
  writeCatalog(filesEntry());
  auto child = [&] {
        // Exceeding the limit raises SIGXFSZ, which by default ends the process. When it is
        // ignored, the write call fails with an error that the installer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // 100000 bytes is less than the 200000 of acoustic/means, which is served uncompressed.
        // The small files before it are written normally, and the failure arrives in the middle of
        // the list.
        rlimit limit{100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Outcome o = install();
        bool ok = !o.status.ok() &&
                  contains(o.status.description(), "文件超出系统允许的大小");
        // Files that were finished before the failure may remain as .part; any other name, such as
        // a temporary folder, makes the child report failure.
        for (const std::string& name : storeNames()) {
          ok = ok && name.size() > 5 && name.substr(name.size() - 5) == ".part";
        }
        endChild(ok);
  };
  // In this style the child runs the test binary again from the start instead of continuing a
  // fork, so it has its own server and no half-copied threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// In a child process, as cancellation is for a process that ends.
TEST_F(InstallTest, CancellationStopsAStalledDownload) {
  writeCatalog(archiveEntry(server().http("/stall/fake.tar.gz")));
  auto child = [&] {
        std::thread canceller([] {
          // Time for the download to begin and reach the stall. The low-speed limit is 30 seconds
          // here, so it is the cancellation that ends the call.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          cancelModelInstallations();
        });
        Outcome o = install();
        canceller.join();
        bool ok = !o.status.ok() && contains(o.status.description(), "下载已取消");
        // Exactly one name in the store, and it is a .part file: what was received before the
        // cancellation stays available for resuming.
        ok = ok && partFiles().size() == 1 && storeNames().size() == 1;
        endChild(ok);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Pins work for PocketSphinx too: only the pinned files are installed, and
// the manifest pins the converted language model instead of the ARPA one.
TEST_F(InstallTest, PinnedPocketSphinxArchiveKeepsOnlyItsPinnedFiles) {
  json entry = archiveEntry(server().http("/files/fake.tar.gz"));
  entry["modelFiles"] = json::array();
  for (const auto& [name, content] : fakeModelFiles()) {
    // The one file of the archive that gets no pin, so it must not be found in the installed
    // model.
    if (name == "LICENSE") continue;
    // Here the paths start at the top of the archive, "model/" included, and the size and checksum
    // are those of the unpacked file.
    entry["modelFiles"].push_back({{"path", "model/" + name},
                                   {"size", content.size()},
                                   {"sha256", sha256OfFile(served("fake/" + name))}});
  }
  writeCatalog(entry);
  Outcome o = install();
  ASSERT_TRUE(o.status.ok()) << o.status.description();
  expectInstalled();
  std::string model = config_.storeDir + "/en-GB/model/";
  EXPECT_FALSE(isRegularFile(model + "LICENSE"));
  json manifest = json::parse(readFile(config_.storeDir + "/en-GB/manifest.json"));
  EXPECT_EQ(manifest["engine"], "pocketsphinx");
  std::vector<std::string> pinned;
  for (const json& f : manifest["modelFiles"]) {
    pinned.push_back(f["path"]);
    if (f["path"] == "model/lm.lm.bin") {
      // The converted file does not exist in the catalogue, so its pin has to be computed from the
      // result on disk; a pin for the ARPA file would name something that is no longer there.
      EXPECT_EQ(f["sha256"], sha256OfFile(model + "lm.lm.bin"));
      EXPECT_EQ(f["size"], fileSize(model + "lm.lm.bin"));
    }
  }
  EXPECT_NE(std::find(pinned.begin(), pinned.end(), "model/lm.lm.bin"), pinned.end());
  EXPECT_EQ(std::find(pinned.begin(), pinned.end(), "model/lm.arpa"), pinned.end());

  // A pinned file that differs refuses the archive.
  std::filesystem::remove_all(config_.storeDir);
  // The first pin belongs to acoustic/feat.params. The checksum of the archive is unchanged, so
  // the download passes and the check of the unpacked file has to refuse it.
  entry["modelFiles"][0]["sha256"] = std::string(64, '0');
  writeCatalog(entry);
  Outcome refused = install();
  ASSERT_FALSE(refused.status.ok());
  EXPECT_TRUE(contains(refused.status.description(),
                       "校验失败：model/acoustic/feat.params 的 SHA-256 不符"))
      << refused.status.description();
  expectNothingInstalled("pinned file differs");
}

// The Vosk model of the first-use tests, zipped as upstream ships it (the
// model in a top folder): the installed system model with the pins of
// deps/vosk-sources.json when this machine has it, else small stand-in
// files pinned here.
struct VoskModelFiles {
  // Serves as the top folder in the zip, as the model's name in the catalogue and as the folder
  // name below the locale in the store.
  std::string folder = "vosk-model-small-en-us-0.15";
  std::vector<std::pair<std::string, std::string>> files;  // path, source file
  json pins = json::array();
  bool real = false;
};

const VoskModelFiles& voskModelFiles() {
  // Built at the first call and reused afterwards. That call needs gServed, because the small
  // files are written into its folder, and the returned source paths are good for as long as that
  // folder exists.
  static const VoskModelFiles model = [] {
    VoskModelFiles m;
    json sources = json::parse(readFile(std::string(ORVO_TEST_SOURCE_DIR) +
                                        "/deps/vosk-sources.json"))["models"][0];
    for (const char* dir : {"/usr/local/share/orvo-speech-transcriber/models/",
                            "/usr/share/orvo-speech-transcriber/models/"}) {
      std::string root = dir + m.folder;
      bool complete = true;
      for (const json& f : sources["files"]) {
        // Compares sizes without reading the contents, which keeps the search quick. One file that
        // does not match rules out the whole folder, and the next place is tried.
        complete = complete && posix::fileSize(root + "/" + f["path"].get<std::string>()) ==
                                   f["size"].get<std::uint64_t>();
      }
      if (!complete) continue;
      for (const json& f : sources["files"]) {
        m.files.emplace_back(f["path"], root + "/" + f["path"].get<std::string>());
      }
      m.pins = sources["files"];
      m.real = true;
      return m;
    }
    std::string root = gServed->dir.path() + "/vosk-stand-in";
    // Tests use positions in this list: am/final.mdl is at index 1 and conf/model.conf at index 3.
    // Dropping the first 7 bytes of one pseudo-random file keeps it from being a mere prefix of
    // the other, as both come from the same seed.
    const std::pair<const char*, std::string> standIn[] = {
        {"README", "A stand-in model.\n"},
        {"am/final.mdl", pseudoRandom(300000)},
        {"conf/mfcc.conf", "--use-energy=false\n"},
        {"conf/model.conf", "--min-active=200\n"},
        {"graph/HCLr.fst", pseudoRandom(150000).substr(7)},
        {"ivector/splice.conf", "--left-context=3\n"},
    };
    for (const auto& [path, content] : standIn) {
      writeFile(root + "/" + path, content);
      m.files.emplace_back(path, root + "/" + path);
      m.pins.push_back({{"path", path},
                        {"size", fileSize(root + "/" + path)},
                        {"sha256", sha256OfFile(root + "/" + path)}});
    }
    return m;
  }();
  return model;
}

// Zips the model into the served folder under `name`, as upstream does,
// with a file inside the model folder and one beside it that no pin
// lists; `change` may alter the items first.
void makeVoskZip(const std::string& name,
                 const std::function<void(std::vector<TarItem>&)>& change = nullptr) {
  const VoskModelFiles& m = voskModelFiles();
  std::vector<TarItem> items = {tarItem(m.folder + "/", TarItem::Kind::kDir)};
  for (const auto& [path, source] : m.files) {
    items.push_back(tarItem(m.folder + "/" + path, TarItem::Kind::kFile, "", "", source));
  }
  // Neither this file nor the one below has a pin, so the first-use test can show that the
  // unpacker picks by pins and does not copy the whole archive.
  items.push_back(tarItem(m.folder + "/extra/notes.txt", TarItem::Kind::kFile, "notes\n"));
  items.push_back(tarItem("ABOUT.txt", TarItem::Kind::kFile, "about\n"));
  // Runs after the list is complete, so a change can reach the added files too. An empty function
  // converts to false and is skipped.
  if (change) change(items);
  testing::writeZip(gServed->path(name), items);
}

class VoskInstallTest : public InstallTest {
 public:
  // Reads the checksum and size from the served zip, so makeVoskZip must have written it first.
  // The pins are relative to modelFolder, unlike those of the PocketSphinx entry, which start at
  // the top of the archive.
  json voskEntry(const std::string& zipName, const std::string& mode = "/files/") {
    const VoskModelFiles& m = voskModelFiles();
    return {{"locale", "en-US"},
            {"engine", "vosk"},
            {"name", m.folder},
            {"url", server().http(mode + zipName)},
            {"sha256", sha256OfFile(served(zipName))},
            {"size", fileSize(served(zipName))},
            {"modelFolder", m.folder},
            {"modelFiles", m.pins}};
  }

  std::string modelDir() const {
    return config_.storeDir + "/en-US/" + voskModelFiles().folder;
  }

 protected:
  // Gives back the default validator, for a loop in which an earlier case may have replaced it.
  ModelValidator stub() {
    return [this](const InstalledModel& m) { return stubValidate(m); };
  }
};

TEST_F(VoskInstallTest, FirstUseInstallsThePinnedFilesOfTheUpstreamZip) {
  const VoskModelFiles& m = voskModelFiles();
  makeVoskZip("vosk.zip");
  json entry = voskEntry("vosk.zip");
  writeCatalog(entry);
  Outcome o = install("en-US");
  ASSERT_TRUE(o.status.ok()) << o.status.description();
  expectMonotonic(o);
  EXPECT_EQ(o.last, 1.0);
  // The validator saw the Vosk model in the temporary folder.
  EXPECT_EQ(validatorCalls_, 1);
  EXPECT_GE(progressAtValidation_, 0.9);
  EXPECT_EQ(validated_.engine, ModelEngine::kVosk);
  EXPECT_EQ(validated_.name, m.folder);
  EXPECT_NE(validated_.modelDir.find("/.tmp-en-us."), std::string::npos) << validated_.modelDir;
  // The description names the final folder of an installed model, so it is still empty while the
  // model is in its temporary one.
  EXPECT_EQ(validated_.description, "");

  // Exactly the pinned files, nothing else of the archive, no download or
  // unpacking left over.
  EXPECT_EQ(storeNames(), (std::vector<std::string>{"en-US"}));
  EXPECT_EQ(testing::listDir(config_.storeDir + "/en-US"),
            (std::vector<std::string>{"manifest.json", m.folder}));
  std::vector<std::string> installed;
  for (const auto& e : std::filesystem::recursive_directory_iterator(modelDir())) {
    if (e.is_regular_file()) {
      // Relative paths make the listing comparable with the pins. Both lists are sorted because a
      // directory walk has no fixed order.
      installed.push_back(e.path().lexically_relative(modelDir()).string());
    }
  }
  std::sort(installed.begin(), installed.end());
  std::vector<std::string> pinned;
  for (const json& p : m.pins) pinned.push_back(p["path"]);
  std::sort(pinned.begin(), pinned.end());
  EXPECT_EQ(installed, pinned);
  for (const auto& [path, source] : m.files) {
    // The contents are compared for small files only, so a large model need not be read into
    // memory twice.
    if (fileSize(source) < 4096) {
      EXPECT_EQ(readFile(modelDir() + "/" + path), readFile(source)) << path;
    }
  }

  json manifest = json::parse(readFile(config_.storeDir + "/en-US/manifest.json"));
  EXPECT_EQ(manifest["manifestVersion"], 2);
  EXPECT_EQ(manifest["locale"], "en-US");
  EXPECT_EQ(manifest["engine"], "vosk");
  EXPECT_EQ(manifest["name"], m.folder);
  EXPECT_EQ(manifest["modelFolder"], m.folder);
  EXPECT_EQ(manifest["sampleRate"], 16000);
  EXPECT_EQ(manifest["modelFiles"], m.pins);
  ASSERT_EQ(manifest["files"].size(), 1u);
  // "files" describes the downloaded zip and "modelFiles" the unpacked contents; the two must not
  // be mixed up.
  EXPECT_EQ(manifest["files"][0]["sha256"], entry["sha256"]);
  EXPECT_FALSE(manifest.contains("acousticModel"));

  // The next run finds it and asks the server nothing.
  ModelStore again(config_, validator_);
  EXPECT_EQ(again.status(Locale{"en-US"}), AssetStatus::kInstalled);
  StatusOr<InstalledModel> model = again.installedModel(Locale{"en-US"});
  ASSERT_TRUE(model.ok()) << model.status().description();
  EXPECT_EQ(model.value().engine, ModelEngine::kVosk);
  EXPECT_EQ(model.value().modelDir, modelDir());
  EXPECT_EQ(again.installationRequest(Locale{"en-US"}).value(), nullptr);
  EXPECT_EQ(server().requests().size(), 1u);
  // The served folder lasts for the whole suite, and with a real model inside the zip is large.
  std::filesystem::remove(served("vosk.zip"));
}

// A model whose unpacked files differ from their pins installs nothing,
// and the verified archive is not kept for a next try.
TEST_F(VoskInstallTest, PinnedFileChecksRefuseAlteredMissingOrResizedFiles) {
  const std::string folder = voskModelFiles().folder;
  // Returns a function that swaps the contents of one entry. It captures by value because it is
  // called later, when the arguments are gone. fromFile is cleared so that the item no longer
  // points to the original file on disk.
  auto replace = [folder](const std::string& path, std::string content) {
    return [folder, path, content](std::vector<TarItem>& items) {
      for (TarItem& i : items) {
        if (i.name == folder + "/" + path) {
          i.fromFile.clear();
          i.content = content;
        }
      }
    };
  };
  std::string modelConf = readFile(voskModelFiles().files[3].second);
  // Guards the index used above: if the list of model files is ever reordered, the test stops here
  // instead of altering another file.
  ASSERT_EQ(voskModelFiles().files[3].first, "conf/model.conf");
  std::string altered = modelConf;
  // With the small files this text is "--min-active=200" and a newline, 17 bytes, so index 8 is
  // hit and the "t" becomes "T". A check of sizes alone would not notice it; in the next case the
  // extra newline makes 18 bytes.
  altered[altered.size() / 2] ^= 0x20;  // same size, one byte changed
  struct Case {
    const char* name;
    std::function<void(std::vector<TarItem>&)> change;
    std::string expected;
  };
  const Case kCases[] = {
      {"one file altered", replace("conf/model.conf", altered),
       "校验失败：" + folder + "/conf/model.conf 的 SHA-256 不符"},
      {"one file longer", replace("conf/model.conf", modelConf + "\n"),
       "校验失败：" + folder + "/conf/model.conf 的大小不符（应为 " +
           std::to_string(modelConf.size()) + " 字节，实为 " +
           std::to_string(modelConf.size() + 1) + " 字节）"},
      {"one file missing",
       [folder](std::vector<TarItem>& items) {
         std::erase_if(items, [&](const TarItem& i) {
           return i.name == folder + "/conf/model.conf";
         });
       },
       "模型缺少文件：" + folder + "/conf/model.conf"},
      {"the model in another folder",
       [folder](std::vector<TarItem>& items) {
         // Moves the whole model one level down. The zip is valid and complete, but nothing lies
         // where modelFolder says, so the message names that folder.
         for (TarItem& i : items) i.name = "model/" + i.name;
       },
       "模型缺少文件：" + folder + "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_.storeDir);
    // The zip is written before the entry is made, so the entry has the checksum and size of the
    // altered zip. The download therefore passes, and it is the pins that refuse it.
    makeVoskZip("vosk-bad.zip", c.change);
    writeCatalog(voskEntry("vosk-bad.zip"));
    Outcome o = install("en-US");
    ASSERT_FALSE(o.status.ok());
    EXPECT_TRUE(contains(o.status.description(), c.expected)) << o.status.description();
    EXPECT_LT(o.last, 1.0);
    // Never reset between the cases, so 0 proves for each of them that the pins are checked before
    // a recogniser would load the files.
    EXPECT_EQ(validatorCalls_, 0);
    EXPECT_TRUE(storeNames().empty()) << storeNames().front();
    EXPECT_EQ(ModelStore(config_, validator_).status(Locale{"en-US"}), AssetStatus::kSupported);
  }
  std::filesystem::remove(served("vosk-bad.zip"));
}

TEST_F(VoskInstallTest, DamagedInstalledModelIsNamedAndDownloadedAgain) {
  makeVoskZip("vosk.zip");
  writeCatalog(voskEntry("vosk.zip"));
  ASSERT_TRUE(install("en-US").status.ok());
  // A change that keeps the size is the recogniser's to find: the store's
  // description tells which model it is and which folder to delete.
  StatusOr<InstalledModel> model = ModelStore(config_, validator_).installedModel(Locale{"en-US"});
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model.value().description,
            "en-US 的模型 " + voskModelFiles().folder + "，模型文件夹：" + config_.storeDir +
                "/en-US（模型损坏时删除该文件夹，下次使用时会重新下载）");

  // A file cut short: the model no longer counts, and the next use
  // downloads it again in its place.
  std::filesystem::resize_file(modelDir() + "/am/final.mdl", 100);
  ModelStore store(config_, validator_);
  EXPECT_EQ(store.status(Locale{"en-US"}), AssetStatus::kSupported);
  EXPECT_TRUE(store.installedLocales().empty());
  server().clearRequests();
  Outcome again = install("en-US");
  ASSERT_TRUE(again.status.ok()) << again.status.description();
  EXPECT_EQ(server().requests().size(), 1u);
  // Index 1 of the pins is am/final.mdl. Its full size shows that the damaged folder was replaced
  // and not accepted as it was.
  EXPECT_EQ(fileSize(modelDir() + "/am/final.mdl"), voskModelFiles().pins[1]["size"]);
  EXPECT_EQ(storeNames(), (std::vector<std::string>{"en-US"}));
  std::filesystem::remove(served("vosk.zip"));
}

// After the fixed prefix a failure names the locale, the model, the file
// that failed (for a download) and the model's folder in the store.
TEST_F(VoskInstallTest, FailuresNameTheLocaleTheModelTheFileAndTheFolder) {
  makeVoskZip("vosk.zip");
  const std::string folder = voskModelFiles().folder;
  const std::string store = config_.storeDir;
  struct Case {
    const char* name;
    std::function<json(VoskInstallTest&)> entry;
    std::string locale;
    std::string expected;
    ModelValidator validator;  // null: the stub
  };
  const Case kCases[] = {
      {"the archive is missing",
       [](VoskInstallTest& t) {
         json e = t.voskEntry("vosk.zip");
         e["url"] = server().http("/files/missing.zip");
         return e;
       },
       "en-US",
       "en-US 的模型 " + folder + "，文件 missing.zip：下载失败（HTTP 404）：" +
           server().http("/files/missing.zip") + "；模型文件夹：" + store + "/en-US",
       nullptr},
      {"the archive has another checksum",
       [](VoskInstallTest& t) {
         json e = t.voskEntry("vosk.zip");
         e["sha256"] = std::string(64, '0');
         return e;
       },
       "en-US",
       "en-US 的模型 " + folder + "，文件 vosk.zip：校验失败：vosk.zip 的 SHA-256 不符；模型文件夹：" +
           store + "/en-US",
       nullptr},
      {"one file of a list fails, not the first",
       [](VoskInstallTest& t) {
         json e = t.filesEntry();
         e["name"] = "fake-model";
         // The second item of the list fails after the first was fetched, so the message has to
         // name the item at fault, by its path in the list, and not simply the first one.
         e["files"][1]["url"] = server().http("/status/503/acoustic/mdef");
         return e;
       },
       "en-GB",
       "en-GB 的模型 fake-model，文件 acoustic/mdef：下载失败（HTTP 503）：" +
           server().http("/status/503/acoustic/mdef") + "；模型文件夹：" + store + "/en-GB",
       nullptr},
      {"the recogniser refuses the model",
       [](VoskInstallTest& t) { return t.voskEntry("vosk.zip"); },
       "en-US",
       "en-US 的模型 " + folder + "：无法加载语音识别模型：测试；模型文件夹：" + store + "/en-US",
       [](const InstalledModel&) { return Status::Error("无法加载语音识别模型：测试"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_.storeDir);
    // Assigned anew for each case, so the validator of one case does not carry over into the next.
    validator_ = c.validator ? c.validator : stub();
    writeCatalog(c.entry(*this));
    Outcome o = install(c.locale);
    ASSERT_FALSE(o.status.ok());
    // The whole text is compared, not a part of it, because the order of locale, model, file,
    // reason and folder is what this test fixes.
    EXPECT_EQ(o.status.description(), c.expected);
  }
  std::filesystem::remove(served("vosk.zip"));
}

// The file-list form, without pins from the catalogue: the manifest pins
// what was installed, and the model is found by those pins.
TEST_F(VoskInstallTest, FileListFormPinsWhatItInstalled) {
  json files = json::array();
  // README comes last here but first in the manifest: the pins are sorted by byte value, and a
  // capital "R" comes before the small letters.
  for (const char* path : {"am/final.mdl", "conf/mfcc.conf", "conf/model.conf", "README"}) {
    std::string content = std::string("vosk ") + path + "\n";
    writeFile(served(std::string("vosk-files/") + path), content);
    files.push_back({{"path", std::string("model/") + path},
                     {"url", server().http(std::string("/files/vosk-files/") + path)},
                     {"sha256", sha256OfFile(served(std::string("vosk-files/") + path))},
                     {"size", content.size()}});
  }
  writeCatalog({{"locale", "en-US"},
                {"engine", "vosk"},
                {"name", "tiny"},
                {"modelFolder", "model"},
                {"files", files}});
  Outcome o = install("en-US");
  ASSERT_TRUE(o.status.ok()) << o.status.description();
  json manifest = json::parse(readFile(config_.storeDir + "/en-US/manifest.json"));
  ASSERT_EQ(manifest["modelFiles"].size(), 4u);
  EXPECT_EQ(manifest["modelFiles"][0]["path"], "README");
  EXPECT_EQ(manifest["modelFiles"][1]["path"], "am/final.mdl");
  // "vosk am/final.mdl" and its newline make 18 bytes, the size of the installed file. The
  // "model/" prefix of the list is gone from the path because pins are relative to modelFolder.
  EXPECT_EQ(manifest["modelFiles"][1]["size"], std::string("vosk am/final.mdl\n").size());
  EXPECT_EQ(manifest["modelFiles"][1]["sha256"], sha256OfFile(served("vosk-files/am/final.mdl")));
  EXPECT_EQ(manifest["files"].size(), 4u);
  StatusOr<InstalledModel> model = ModelStore(config_, validator_).installedModel(Locale{"en-US"});
  ASSERT_TRUE(model.ok()) << model.status().description();
  EXPECT_EQ(model.value().modelDir, config_.storeDir + "/en-US/model");
  EXPECT_EQ(model.value().name, "tiny");
  // Emptying README takes it from 12 bytes to 0. The recogniser could do without that file, but a
  // pinned file with another size makes the store reject the model.
  writeFile(config_.storeDir + "/en-US/model/README", "");
  EXPECT_FALSE(ModelStore(config_, validator_).installedModel(Locale{"en-US"}).ok());
}

// Needs no fixture, as the rule depends on the two addresses alone. Schemes are compared without
// regard to case, file is refused as a source and as a target, and a target without a scheme is
// refused, so a relative location must be made absolute before it is passed in.
TEST(RedirectRuleTest, OnlyHttpsToHttpsAndHttpToEither) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  static const Case kCases[] = {
      {"https://a/x", "https://b/y", true},  {"https://a/x", "http://b/y", false},
      {"https://a/x", "file:///etc/passwd", false},
      {"http://a/x", "http://b/y", true},    {"http://a/x", "https://b/y", true},
      {"HTTP://a/x", "HTTPS://b/y", true},   {"http://a/x", "file:///x", false},
      {"http://a/x", "ftp://b/y", false},    {"file:///x", "file:///y", false},
      {"http://a/x", "/relative", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(redirectAllowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace orvo::models
