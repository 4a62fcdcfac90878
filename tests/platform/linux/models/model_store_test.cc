/*
 * Checks how a model store decides which model serves a locale, what it reports as installed,
 * supported or unsupported, how it keeps reservations and where its folders come from. The fixture
 * lays out model folders, manifests and a catalogue under a temporary folder, and store() then
 * builds a ModelStore over that layout. Tests change files or config_ and build a new store to see
 * the new answer. Model files hold short placeholder text, which is enough because no test here
 * runs a recogniser. Two plain tests at the end cover the sample rate of an acoustic model and the
 * environment variables behind the default paths.
 */
#include "platform/linux/models/model_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/models/model_files.h"
#include "support/fixture_files.h"
#include "support/scoped_temp_dir.h"

namespace orvo::models {
namespace {

using nlohmann::json;
using testing::ScopedTempDir;
using testing::writeFile;

// Keeps the order of the locales, so comparisons with a literal list check the order as well as
// the members.
std::vector<std::string> ids(const std::vector<Locale>& locales) {
  std::vector<std::string> out;
  for (const Locale& l : locales) out.push_back(l.identifier);
  return out;
}

// The system Vosk folders of the fixture end in this name, so a catalogue entry naming it fits a
// system model, while one naming the large model does not.
constexpr char kSmallVosk[] = "vosk-model-small-en-us-0.15";
constexpr char kLargeVosk[] = "vosk-model-en-us-0.22-lgraph";

// modelFolder equals name, the same layout makeStoreVoskModel() writes. The checksum only has the
// length of a SHA-256 in hex, and the reserved .invalid domain never resolves, so the entry is
// well formed but nothing can be fetched through it.
json voskEntry(const std::string& locale, const std::string& name) {
  return {{"locale", locale},
          {"engine", "vosk"},
          {"name", name},
          {"url", "https://example.invalid/" + name + ".zip"},
          {"sha256", std::string(64, 'a')},
          {"modelFolder", name}};
}

// Has no engine field; the tests rely on such an entry asking for PocketSphinx. Its language model
// is called lm.bin while makeStoreModel() writes lm.lm.bin, and the installed folder still serves
// the entry: the manifest names the files of a folder, not the catalogue.
json archiveEntry(const std::string& locale) {
  return {{"locale", locale},
          {"url", "https://example.invalid/" + locale + ".tar.gz"},
          {"sha256", std::string(64, 'a')},
          {"acousticModel", "am"},
          {"languageModel", "lm.bin"},
          {"dictionary", "dict.txt"}};
}

// A store in a temporary folder, with no system model unless a test makes
// one, and a catalogue without the built-in list.
class ModelStoreTest : public ::testing::Test {
 protected:
  // Each path lies below dir_, so models installed on the machine do not change a result. The two
  // Vosk folders are in order of preference. The catalogue is written even without entries,
  // because that file is what switches the built-in list off.
  ModelStoreTest() {
    config_.storeDir = dir_.path() + "/data/models";
    config_.userCatalogPath = dir_.path() + "/config/catalog.json";
    config_.systemModelDir = dir_.path() + "/system/en-us";
    config_.systemVoskModelDirs = {dir_.path() + "/local/" + kSmallVosk,
                                   dir_.path() + "/system/" + kSmallVosk};
    writeCatalog({});
  }

  // Replaces the whole catalogue, so entries of an earlier call are gone. A test that wants a
  // locale to stay supported has to pass its entry again.
  void writeCatalog(const std::vector<json>& entries) {
    writeFile(config_.userCatalogPath,
              json{{"includeBuiltin", false}, {"models", entries}}.dump());
  }

  // One file for each part of a PocketSphinx model: acoustic folder, language model and
  // dictionary. The acoustic folder is an en-us inside systemModelDir, which itself ends in en-us,
  // hence the doubled name in the expected paths.
  void makeSystemModel() {
    writeFile(config_.systemModelDir + "/en-us/feat.params", "-samprate 16000\n");
    writeFile(config_.systemModelDir + "/en-us.lm.bin", "lm");
    writeFile(config_.systemModelDir + "/cmudict-en-us.dict", "dict");
  }

  // Writes no manifest: a system folder counts by the presence of its files. Tests delete one of
  // these three to make the folder incomplete.
  void makeSystemVoskModel(const std::string& dir) {
    for (const char* f : {"am/final.mdl", "conf/mfcc.conf", "conf/model.conf"}) {
      writeFile(dir + "/" + f, "x");
    }
  }

  // A complete model folder as an installation leaves it.
  void makeStoreModel(const std::string& folder, const std::string& locale) {
    // Folder and locale are separate parameters so that a test can make a manifest that disagrees
    // with its folder. The rate of 8000, in both feat.params and the manifest, differs from the
    // 16000 of the system model, so a sample rate also tells which model was read.
    std::string root = config_.storeDir + "/" + folder;
    writeFile(root + "/am/feat.params", "-samprate 8000\n");
    writeFile(root + "/lm.lm.bin", "lm");
    writeFile(root + "/dict.txt", "dict");
    // Neither manifestVersion nor engine is given: such a manifest is read as version 1 and as a
    // PocketSphinx model.
    writeFile(root + "/manifest.json",
              json{{"locale", locale},
                   {"acousticModel", "am"},
                   {"languageModel", "lm.lm.bin"},
                   {"dictionary", "dict.txt"},
                   {"sampleRate", 8000}}
                  .dump());
  }

  // A complete Vosk model folder as an installation leaves it.
  void makeStoreVoskModel(const std::string& locale, const std::string& name) {
    // The files go one level deeper than in makeStoreModel(), into a folder named after the model.
    // The manifest stays in the locale folder, which is why modelDir and the folder to delete are
    // different paths.
    std::string root = config_.storeDir + "/" + locale;
    json files = json::array();
    for (const char* f : {"am/final.mdl", "conf/mfcc.conf", "conf/model.conf",
                          "graph/HCLr.fst"}) {
      writeFile(root + "/" + name + "/" + f, std::string("content of ") + f);
      // Size and hash are taken from the file just written, so the manifest is true when it is
      // saved. A test that alters a file afterwards makes the two disagree.
      files.push_back({{"path", f},
                       {"size", testing::fileSize(root + "/" + name + "/" + f)},
                       {"sha256", testing::sha256OfFile(root + "/" + name + "/" + f)}});
    }
    writeFile(root + "/manifest.json",
              json{{"manifestVersion", 2},
                   {"locale", locale},
                   {"engine", "vosk"},
                   {"name", name},
                   {"modelFolder", name},
                   {"sampleRate", 16000},
                   {"modelFiles", files}}
                  .dump());
  }

  // Builds a new store from the current config_ on each call, so a changed path takes effect and
  // nothing is carried over in memory from an earlier store. The second argument can be null here
  // because the tests obtain installation requests but start none.
  ModelStore store() { return ModelStore(config_, nullptr); }

  ScopedTempDir dir_;
  ModelStoreConfig config_;
};

TEST_F(ModelStoreTest, SystemModelIsInstalledEnglishWhenComplete) {
  // With no files and an empty catalogue the locale is not even supported.
  EXPECT_TRUE(store().installedLocales().empty());
  EXPECT_EQ(store().status(Locale{"en-US"}), AssetStatus::kUnsupported);

  makeSystemModel();
  ModelStore s = store();
  EXPECT_EQ(ids(s.installedLocales()), (std::vector<std::string>{"en-US"}));
  // Case and the separator do not matter in a lookup: en_us asks for the same locale as en-US.
  EXPECT_EQ(s.status(Locale{"en_us"}), AssetStatus::kInstalled);
  StatusOr<InstalledModel> model = s.installedModel(Locale{"en-US"});
  ASSERT_TRUE(model.ok()) << model.status().description();
  EXPECT_EQ(model.value().acousticModelDir, config_.systemModelDir + "/en-us");
  EXPECT_EQ(model.value().languageModelPath, config_.systemModelDir + "/en-us.lm.bin");
  EXPECT_EQ(model.value().dictionaryPath, config_.systemModelDir + "/cmudict-en-us.dict");
  EXPECT_EQ(model.value().sampleRate, 16000);
  // For an installed locale the result is OK and holds a null request, meaning there is nothing to
  // install. Callers have to tell this apart from an error, which stands for a locale that cannot
  // be installed.
  StatusOr<std::unique_ptr<AssetInstallationRequest>> request =
      s.installationRequest(Locale{"en-US"});
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request.value(), nullptr);

  // One missing part is enough to drop the whole model.
  std::remove((config_.systemModelDir + "/cmudict-en-us.dict").c_str());
  EXPECT_TRUE(store().installedLocales().empty());
}

TEST_F(ModelStoreTest, SystemVoskModelServesEnglishBeforeThePocketSphinxOne) {
  makeSystemModel();
  // Only the later folder is filled at first, so that completing the earlier one below visibly
  // changes the answer.
  makeSystemVoskModel(config_.systemVoskModelDirs[1]);
  StatusOr<InstalledModel> model = store().installedModel(Locale{"en_US"});
  ASSERT_TRUE(model.ok()) << model.status().description();
  EXPECT_EQ(model.value().engine, ModelEngine::kVosk);
  EXPECT_EQ(model.value().modelDir, config_.systemVoskModelDirs[1]);
  EXPECT_EQ(model.value().sampleRate, 16000);
  // Two system models now serve the same locale, which must still be listed once.
  EXPECT_EQ(ids(store().installedLocales()), (std::vector<std::string>{"en-US"}));

  // The earlier folder wins once it is complete.
  makeSystemVoskModel(config_.systemVoskModelDirs[0]);
  EXPECT_EQ(store().installedModel(Locale{"en-US"}).value().modelDir,
            config_.systemVoskModelDirs[0]);

  // An incomplete Vosk folder is no model: the next one, then PocketSphinx.
  std::remove((config_.systemVoskModelDirs[0] + "/am/final.mdl").c_str());
  EXPECT_EQ(store().installedModel(Locale{"en-US"}).value().modelDir,
            config_.systemVoskModelDirs[1]);
  // A different file from the one removed above, so the test shows that the folder needs both.
  std::remove((config_.systemVoskModelDirs[1] + "/conf/model.conf").c_str());
  model = store().installedModel(Locale{"en-US"});
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model.value().engine, ModelEngine::kPocketSphinx);
  EXPECT_EQ(model.value().acousticModelDir, config_.systemModelDir + "/en-us");
}

// Which installed model serves en-US: the entry of the effective catalogue
// picks the recogniser and, for Vosk, the model; without an entry any
// model does, Vosk first.
TEST_F(ModelStoreTest, TheCatalogueEntryPicksTheModelThatServesALocale) {
  // Serves as input and as expected result. In the store column only the two kStore values make a
  // folder; the kSystem values would make nothing there, as the system models have flags of their
  // own.
  enum What { kNone, kSystemVosk, kSystemSphinx, kStoreVosk, kStoreSphinx };
  struct Case {
    const char* name;
    bool systemVosk;
    bool systemSphinx;
    What store;  // kStoreVosk: the large model; kStoreSphinx; kNone
    std::optional<json> entry;
    What served;
  };
  // Example: in the fourth row the small Vosk model and the PocketSphinx model are both on the
  // system, but the entry names the large Vosk model. Neither serves, so en-US is merely supported
  // and a request is offered. In the fifth row the store holds the large model, and that one
  // serves.
  const Case kCases[] = {
      {"no entry: the system Vosk model", true, true, kNone, std::nullopt, kSystemVosk},
      {"entry of the small Vosk model", true, true, kNone, voskEntry("en-US", kSmallVosk),
       kSystemVosk},
      {"entry asking PocketSphinx", true, true, kNone, archiveEntry("en-US"), kSystemSphinx},
      {"entry of another Vosk model: downloaded", true, true, kNone,
       voskEntry("en-US", kLargeVosk), kNone},
      {"entry of another Vosk model, installed in the store", true, true, kStoreVosk,
       voskEntry("en-US", kLargeVosk), kStoreVosk},
      {"only the Debian model, no entry", false, true, kNone, std::nullopt, kSystemSphinx},
      {"only the Debian model, a Vosk entry", false, true, kNone,
       voskEntry("en-US", kSmallVosk), kNone},
      {"no entry: a Vosk model of the store before the Debian one", false, true,
       kStoreVosk, std::nullopt, kStoreVosk},
      {"no entry: the system Vosk model before the store's", true, true, kStoreVosk,
       std::nullopt, kSystemVosk},
      {"PocketSphinx entry: the store's PocketSphinx model first", true, true,
       kStoreSphinx, archiveEntry("en-US"), kStoreSphinx},
      {"Vosk entry: a PocketSphinx model of the store does not serve it", false, false,
       kStoreSphinx, voskEntry("en-US", kSmallVosk), kNone},
      {"nothing installed, an entry", false, false, kNone, voskEntry("en-US", kSmallVosk),
       kNone},
      {"nothing installed, no entry", false, false, kNone, std::nullopt, kNone},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without this, models of an earlier row would serve a later one. It also deletes the
    // catalogue, so writeCatalog() must run again below even for a row without an entry; otherwise
    // the built-in list would no longer be switched off.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    if (c.systemVosk) makeSystemVoskModel(config_.systemVoskModelDirs[1]);
    if (c.systemSphinx) makeSystemModel();
    if (c.store == kStoreVosk) makeStoreVoskModel("en-US", kLargeVosk);
    if (c.store == kStoreSphinx) makeStoreModel("en-US", "en-US");
    writeCatalog(c.entry ? std::vector<json>{*c.entry} : std::vector<json>{});

    // Built once the files and the catalogue of the row are in place. The model, the request, the
    // list and the status are all asked of this one store, since they must agree with each other.
    ModelStore s = store();
    StatusOr<InstalledModel> model = s.installedModel(Locale{"en-US"});
    StatusOr<std::unique_ptr<AssetInstallationRequest>> request =
        s.installationRequest(Locale{"en_US"});
    // With no serving model the entry alone decides: with one the locale is kSupported and a
    // request is returned, without one it is kUnsupported and asking for a request is an error.
    if (c.served == kNone) {
      EXPECT_FALSE(model.ok());
      EXPECT_TRUE(s.installedLocales().empty());
      EXPECT_EQ(s.status(Locale{"en-US"}),
                c.entry ? AssetStatus::kSupported : AssetStatus::kUnsupported);
      EXPECT_EQ(request.ok(), c.entry.has_value());
      if (request.ok()) {
        EXPECT_NE(request.value(), nullptr);
      }
      continue;
    }
    // A failed ASSERT leaves the test function, so the remaining rows do not run; the trace set
    // above names the row that stopped it.
    ASSERT_TRUE(model.ok()) << model.status().description();
    EXPECT_EQ(ids(s.installedLocales()), (std::vector<std::string>{"en-US"}));
    EXPECT_EQ(s.status(Locale{"en-us"}), AssetStatus::kInstalled);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request.value(), nullptr);
    const InstalledModel& m = model.value();
    EXPECT_EQ(m.locale, "en-US");
    // The engine alone does not tell a system model from one in the store, so each case compares a
    // path too.
    switch (c.served) {
      case kSystemVosk:
        EXPECT_EQ(m.engine, ModelEngine::kVosk);
        EXPECT_EQ(m.name, kSmallVosk);
        EXPECT_EQ(m.modelDir, config_.systemVoskModelDirs[1]);
        break;
      case kSystemSphinx:
        EXPECT_EQ(m.engine, ModelEngine::kPocketSphinx);
        EXPECT_EQ(m.acousticModelDir, config_.systemModelDir + "/en-us");
        break;
      case kStoreVosk:
        EXPECT_EQ(m.engine, ModelEngine::kVosk);
        EXPECT_EQ(m.name, kLargeVosk);
        EXPECT_EQ(m.modelDir, config_.storeDir + "/en-US/" + kLargeVosk);
        break;
      case kStoreSphinx:
        EXPECT_EQ(m.engine, ModelEngine::kPocketSphinx);
        EXPECT_EQ(m.acousticModelDir, config_.storeDir + "/en-US/am");
        break;
      // Such rows have left through the continue above; the label keeps the switch complete over
      // What.
      case kNone:
        break;
    }
  }
}

TEST_F(ModelStoreTest, OtherLocalesFollowTheirEntryToo) {
  // One model of each recogniser, so that the entries below can ask for the opposite one in both
  // directions.
  makeStoreVoskModel("en-GB", "vosk-model-small-en-gb");
  makeStoreModel("de-DE", "de-DE");
  // No entries: both installed.
  EXPECT_EQ(ids(store().installedLocales()), (std::vector<std::string>{"de-DE", "en-GB"}));
  // Entries of the other recogniser: neither is.
  writeCatalog({archiveEntry("en-GB"), voskEntry("de-DE", "vosk-model-de")});
  ModelStore s = store();
  EXPECT_TRUE(s.installedLocales().empty());
  EXPECT_EQ(s.status(Locale{"en-GB"}), AssetStatus::kSupported);
  EXPECT_EQ(s.status(Locale{"de-DE"}), AssetStatus::kSupported);
  // With nothing installed the list follows the catalogue, where en-GB comes first.
  EXPECT_EQ(ids(s.supportedLocales()), (std::vector<std::string>{"en-GB", "de-DE"}));
  // The same model name: served.
  writeCatalog({voskEntry("en_GB", "vosk-model-small-en-gb")});
  // The entry spelled en_GB still fits the folder en-GB. The rewrite also dropped the entry for
  // de-DE, so its PocketSphinx model serves again.
  EXPECT_EQ(ids(store().installedLocales()), (std::vector<std::string>{"de-DE", "en-GB"}));
}

TEST_F(ModelStoreTest, StoreVoskModelIsInstalledOnlyWithEveryListedFile) {
  makeStoreVoskModel("en-US", kLargeVosk);
  StatusOr<InstalledModel> model = store().installedModel(Locale{"en-US"});
  ASSERT_TRUE(model.ok()) << model.status().description();
  EXPECT_EQ(model.value().sampleRate, 16000);
  // The description names the locale, the model and the folder to delete.
  EXPECT_EQ(model.value().description,
            "en-US 的模型 " + std::string(kLargeVosk) + "，模型文件夹：" + config_.storeDir +
                "/en-US（模型损坏时删除该文件夹，下次使用时会重新下载）");

  // A listed file that lost bytes: no model (a new download replaces it).
  std::string graph = config_.storeDir + "/en-US/" + kLargeVosk + "/graph/HCLr.fst";
  // The manifest records 25 bytes, the length of "content of graph/HCLr.fst"; the file now has 5.
  writeFile(graph, "short");
  EXPECT_FALSE(store().installedModel(Locale{"en-US"}).ok());
  EXPECT_TRUE(store().installedLocales().empty());
  std::remove(graph.c_str());
  EXPECT_FALSE(store().installedModel(Locale{"en-US"}).ok());

  // A manifest of a recogniser this build does not know.
  makeStoreVoskModel("en-US", kLargeVosk);
  // The model was just written anew, which restores the graph file. The engine changed below is
  // therefore the only thing that can keep the folder out.
  json manifest = json::parse(testing::readFile(config_.storeDir + "/en-US/manifest.json"));
  manifest["engine"] = "whisper";
  writeFile(config_.storeDir + "/en-US/manifest.json", manifest.dump());
  EXPECT_TRUE(store().installedLocales().empty());

  // A system model is described by its folder, not to be deleted.
  makeSystemVoskModel(config_.systemVoskModelDirs[0]);
  // The folder with the unknown engine is still in the store, and it does not stop the system
  // model from serving the locale.
  EXPECT_EQ(store().installedModel(Locale{"en-US"}).value().description,
            "en-US 的模型 " + std::string(kSmallVosk) + "，系统模型文件夹：" +
                config_.systemVoskModelDirs[0]);
}

// A manifest of a later version than this build writes comes from a newer
// build; its folder is no model here. Without a version it is of version 1.
TEST_F(ModelStoreTest, ManifestVersionsUpToThisBuildsAreRead) {
  // Only the whole numbers 1 and 2 pass. The text "2" and the fraction 1.5 are refused for their
  // type, not converted or rounded.
  static const struct {
    const char* name;
    std::optional<json> version;
    bool installed;
  } kCases[] = {
      {"absent", std::nullopt, true},
      {"1", json(1), true},
      {"2", json(2), true},
      {"3", json(3), false},
      {"0", json(0), false},
      {"-1", json(-1), false},
      {"text", json("2"), false},
      {"fraction", json(1.5), false},
  };
  for (const auto& c : kCases) {
    // Writes a manifest without a version again, so the value set for the previous row does not
    // leak into this one.
    makeStoreModel("en-GB", "en-GB");
    const std::string path = config_.storeDir + "/en-GB/manifest.json";
    json manifest = json::parse(testing::readFile(path));
    if (c.version) manifest["manifestVersion"] = *c.version;
    writeFile(path, manifest.dump());
    EXPECT_EQ(store().status(Locale{"en-GB"}) == AssetStatus::kInstalled, c.installed)
        << "manifestVersion " << c.name;
  }
}

TEST_F(ModelStoreTest, OnlyCompleteStoreFoldersCountAsInstalled) {
  makeStoreModel("en-GB", "en-GB");
  makeStoreModel("fr-FR", "de-DE");   // manifest of another locale
  makeStoreModel("it-IT", "it-IT");
  std::remove((config_.storeDir + "/it-IT/dict.txt").c_str());
  // Its manifest and files are complete, so the folder name alone must keep it out of the list.
  makeStoreModel(".tmp-es-es.1.0", "es-ES");  // an installation in progress
  // Not valid JSON: the folder is passed over and the others are still listed.
  writeFile(config_.storeDir + "/nl-NL/manifest.json", "{");

  ModelStore s = store();
  EXPECT_EQ(ids(s.installedLocales()), (std::vector<std::string>{"en-GB"}));
  EXPECT_EQ(s.status(Locale{"EN_gb"}), AssetStatus::kInstalled);
  // kUnsupported and not kSupported, because the catalogue has no entry that could repair the
  // incomplete folder.
  EXPECT_EQ(s.status(Locale{"it-IT"}), AssetStatus::kUnsupported);
  StatusOr<InstalledModel> model = s.installedModel(Locale{"en-gb"});
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model.value().acousticModelDir, config_.storeDir + "/en-GB/am");
  EXPECT_EQ(model.value().sampleRate, 8000);
  EXPECT_FALSE(s.installedModel(Locale{"it-IT"}).ok());
}

TEST_F(ModelStoreTest, SupportedListsInstalledThenCatalogueOnce) {
  makeSystemModel();
  makeStoreModel("en-GB", "en-GB");
  // en-GB and en-US are installed as well as listed here, so they test that a locale does not
  // appear twice.
  writeCatalog({archiveEntry("zh-CN"), archiveEntry("en-GB"), archiveEntry("en-US"),
                archiveEntry("de-DE")});
  ModelStore s = store();
  // The system model comes first, then the one of the store, then the entries not yet listed in
  // catalogue order: zh-CN before de-DE.
  EXPECT_EQ(ids(s.supportedLocales()),
            (std::vector<std::string>{"en-US", "en-GB", "zh-CN", "de-DE"}));
  EXPECT_EQ(s.status(Locale{"zh-CN"}), AssetStatus::kSupported);
  EXPECT_EQ(s.status(Locale{"fr-FR"}), AssetStatus::kUnsupported);
  // A bare language finds a locale with a region; en fits both en-US and en-GB and gives en-US,
  // the earlier one in the list. A region that was asked for is not exchanged: zh-TW does not
  // become zh-CN.
  EXPECT_EQ(s.equivalentSupported(Locale{"zh"}), Locale{"zh-CN"});
  EXPECT_EQ(s.equivalentSupported(Locale{"en"}), Locale{"en-US"});
  EXPECT_EQ(s.equivalentSupported(Locale{"zh-TW"}), std::nullopt);
  EXPECT_EQ(s.equivalentSupported(Locale{"-"}), std::nullopt);

  StatusOr<std::unique_ptr<AssetInstallationRequest>> supported =
      s.installationRequest(Locale{"zh_cn"});
  ASSERT_TRUE(supported.ok());
  ASSERT_NE(supported.value(), nullptr);
  // Supported but not installed, so this request is a real one; nothing has started it, hence no
  // progress.
  EXPECT_EQ(supported.value()->progress()->fractionCompleted(), 0.0);
  EXPECT_FALSE(s.installationRequest(Locale{"fr-FR"}).ok());
}

TEST_F(ModelStoreTest, ReservationsHoldTenLocalesComparedLowerCase) {
  EXPECT_TRUE(store().reservedLocales().empty());
  // Each call below goes through a new store, so a reservation is seen later only because it was
  // saved in the store folder.
  StatusOr<bool> first = store().reserve(Locale{"zh_CN"});
  ASSERT_TRUE(first.ok()) << first.status().description();
  EXPECT_TRUE(first.value());
  // Already reserved, in another spelling: no second copy.
  EXPECT_TRUE(store().reserve(Locale{"ZH-cn"}).value());
  EXPECT_EQ(ids(store().reservedLocales()), (std::vector<std::string>{"zh-CN"}));

  // Nine locales, which with zh-CN fill the list to its limit of ten.
  const char* const more[] = {"en-US", "en-GB", "de-DE", "fr-FR", "it-IT",
                              "es-ES", "nl-NL", "pt-BR", "ru-RU"};
  for (const char* locale : more) {
    EXPECT_TRUE(store().reserve(Locale{locale}).value()) << locale;
  }
  ASSERT_EQ(store().reservedLocales().size(), 10u);
  // A full list is an OK result holding false, not an error. A locale already on it, such as RU_ru
  // below, still gives true because it needs no new place.
  StatusOr<bool> full = store().reserve(Locale{"ca-ES"});
  ASSERT_TRUE(full.ok());
  EXPECT_FALSE(full.value());
  EXPECT_TRUE(store().reserve(Locale{"RU_ru"}).value());
  std::vector<std::string> reserved = ids(store().reservedLocales());
  EXPECT_EQ(reserved.size(), 10u);
  // The list keeps the order of reservation, and repeating a locale does not move it.
  EXPECT_EQ(reserved.front(), "zh-CN");
  EXPECT_EQ(reserved.back(), "ru-RU");

  EXPECT_FALSE(store().reserve(Locale{"../x"}).value());
  // Nothing but the list is left in the store.
  EXPECT_EQ(testing::listDir(config_.storeDir),
            (std::vector<std::string>{"reservations.json"}));
}

TEST_F(ModelStoreTest, ReserveFailsWhenTheStoreCannotBeMade) {
  // A plain file stands where a parent folder is needed. This makes the creation fail for root
  // too, which missing permissions would not.
  writeFile(dir_.path() + "/file", "x");
  config_.storeDir = dir_.path() + "/file/models";
  StatusOr<bool> reserved = store().reserve(Locale{"zh-CN"});
  ASSERT_FALSE(reserved.ok());
  // The text looked for means "cannot create folder".
  EXPECT_NE(reserved.status().description().find("无法创建文件夹"), std::string::npos)
      << reserved.status().description();
}

TEST(ReadSampleRateTest, FeatParamsThenCatalogueThenBandwidth) {
  struct Case {
    const char* params;  // nullptr: no feat.params
    std::optional<int> fallback;
    int expected;
  };
  // A numeric -samprate wins, then the fallback, then the band. An upper limit of 3800 Hz fits
  // below 4000, half of 8000, so it gives 8000; 6800 does not fit and gives 16000. "fast" is no
  // number and counts as absent. With nothing to go by the result is 16000.
  static const Case kCases[] = {
      {"-samprate 8000\n", std::nullopt, 8000},
      {"-samprate 16000\n", 8000, 16000},
      {"-lowerf 100\n-upperf 3800\n", std::nullopt, 8000},
      {"-lowerf 100\n-upperf 3800\n", 11025, 11025},
      {"-lowerf 130\n-upperf 6800\n", std::nullopt, 16000},
      {"-samprate fast\n-upperf 6800\n", std::nullopt, 16000},
      {nullptr, 8000, 8000},
      {nullptr, std::nullopt, 16000},
  };
  for (const Case& c : kCases) {
    // A new folder for each row, so a row without params cannot find the file of an earlier one.
    ScopedTempDir dir;
    if (c.params != nullptr) writeFile(dir.path() + "/feat.params", c.params);
    EXPECT_EQ(readSampleRate(dir.path(), c.fallback), c.expected)
        << (c.params ? c.params : "(none)") << " fallback "
        << c.fallback.value_or(0);
  }
}

TEST(ModelStoreConfigTest, FollowsXdgVariablesThenHome) {
  // The environment belongs to the whole process, so the values are kept and put back at the end
  // for tests that run later.
  std::string saved[3];
  const char* names[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  for (int i = 0; i < 3; ++i) {
    const char* v = ::getenv(names[i]);
    // getenv() returns null for an unset variable, from which a std::string must not be built. The
    // copy is needed because setenv() may invalidate the pointer.
    saved[i] = v ? v : "";
  }
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  ::setenv("XDG_CONFIG_HOME", "/conf", 1);
  ModelStoreConfig xdg = ModelStoreConfig::fromEnvironment();
  EXPECT_EQ(xdg.storeDir, "/data/orvo-speech-transcriber/models");
  EXPECT_EQ(xdg.userCatalogPath, "/conf/orvo-speech-transcriber/catalog.json");
  ::setenv("XDG_DATA_HOME", "", 1);
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  // The empty and the relative value are both passed over, and the paths fall back to .local/share
  // and .config below HOME.
  ModelStoreConfig home = ModelStoreConfig::fromEnvironment();
  EXPECT_EQ(home.storeDir, "/home/u/.local/share/orvo-speech-transcriber/models");
  EXPECT_EQ(home.userCatalogPath, "/home/u/.config/orvo-speech-transcriber/catalog.json");
  for (int i = 0; i < 3; ++i) {
    if (saved[i].empty()) {
      ::unsetenv(names[i]);
    } else {
      ::setenv(names[i], saved[i].c_str(), 1);
    }
  }
}

}  // namespace
}  // namespace orvo::models
