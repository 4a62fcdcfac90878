/*
 * Checks how model catalogues are parsed, merged with the built-in one and loaded from disk, and
 * that the shipped and documented catalogues pass the same parser. The parser tests start from
 * valid JSON made by archiveEntry, filesEntry or voskEntry, change it, and hand its text to
 * parseCatalog. They tell two outcomes apart: a bad document yields no result at all, while a bad
 * entry is dropped and counted in skippedEntries and its neighbours stay. The last two tests read
 * repository files under ORVO_TEST_SOURCE_DIR and compare pinned models with
 * deps/vosk-sources.json.
 */
#include "platform/linux/models/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/models/locale_tags.h"
#include "support/fixture_files.h"
#include "support/scoped_temp_dir.h"
#include "locale/locale_id.h"

namespace orvo::models {
namespace {

using nlohmann::json;

// Lower case matters: NormalisesLocaleAndChecksum feeds the same digits in upper case and expects
// this form back.
const std::string kSha(64, 'a');

// A valid entry of the archive form, one download holding all three model parts. It names no
// engine and no name, so it also stands for the defaults. Tests spoil one key at a time, so it has
// to stay valid as it is.
json archiveEntry(const std::string& locale = "en-GB") {
  return {{"locale", locale},
          {"url", "https://example.invalid/en-gb.tar.gz"},
          {"sha256", kSha},
          {"size", 123},
          {"acousticModel", "model/am"},
          {"languageModel", "model/lm.bin"},
          {"dictionary", "model/dict.txt"}};
}

// A valid entry of the file-list form. Tests address the files by position: 0 is am/mdef, 1 the
// dictionary, 2 the second language model part, 3 the first part, 4 LICENSE. Reordering them would
// make the spoiling cases below hit the wrong file.
json filesEntry(const std::string& locale = "fr-FR") {
  auto file = [](const std::string& path) {
    return json{{"path", path},
                {"url", "https://example.invalid/" + path},
                {"sha256", std::string(64, 'b')},
                {"size", 10}};
  };
  json dict = file("dict.txt");
  // The URL ends in .gz but the path does not: the path is the name the file has once unpacked.
  dict["url"] = "https://example.invalid/dict.txt.gz";
  dict["gzip"] = true;
  dict["sha256"] = std::string(64, 'c');
  json lm0 = file("lm.txt.gz.part-00");
  lm0.update({{"gzip", true}, {"concatenateInto", "lm.txt.gz"}, {"partIndex", 0},
              {"installAs", "lm.txt"}, {"sha256", std::string(64, 'd')}});
  // Copied from lm0 so that both parts agree on concatenateInto and installAs. The array below
  // lists part 1 before part 0 on purpose of order: valid parts need not be listed by index.
  json lm1 = lm0;
  lm1.update({{"path", "lm.txt.gz.part-01"}, {"partIndex", 1},
              {"sha256", std::string(64, 'e')}});
  json mdef = file("am/mdef");
  mdef["sha256"] = std::string(64, 'f');
  return {{"locale", locale},
          {"files", json::array({mdef, dict, lm1, lm0, file("LICENSE")})},
          {"acousticModel", "am"},
          {"languageModel", "lm.txt"},
          {"dictionary", "dict.txt"}};
}

// Keeps the order of the entries, so comparing its result checks order as well as content.
std::vector<std::string> locales(const std::vector<CatalogEntry>& entries) {
  std::vector<std::string> out;
  for (const CatalogEntry& e : entries) out.push_back(e.locale);
  return out;
}

TEST(ParseCatalogTest, ReadsBothEntryForms) {
  // lowSpeedTimeoutSeconds is set for the whole document and connectTimeoutSeconds on the second
  // entry alone, so the limits checked below come from three places: document, entry and the
  // DownloadLimits defaults.
  json doc = {{"includeBuiltin", false},
              {"lowSpeedTimeoutSeconds", 2},
              {"models", {archiveEntry(), filesEntry()}}};
  doc["models"][1]["connectTimeoutSeconds"] = 0.5;
  std::optional<CatalogDocument> parsed = parseCatalog(doc.dump());
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->includeBuiltin);
  EXPECT_EQ(parsed->skippedEntries, 0);
  ASSERT_EQ(locales(parsed->entries), (std::vector<std::string>{"en-GB", "fr-FR"}));

  const CatalogEntry& archive = parsed->entries[0];
  EXPECT_TRUE(archive.isArchive());
  EXPECT_EQ(archive.url, "https://example.invalid/en-gb.tar.gz");
  EXPECT_EQ(archive.totalSize(), 123u);
  EXPECT_EQ(archive.source, archive.url);
  EXPECT_EQ(archive.limits.lowSpeedTimeoutSeconds, 2);
  // The other entry's 0.5 must not leak into this one, which falls back to the default.
  EXPECT_EQ(archive.limits.connectTimeoutSeconds, DownloadLimits{}.connectTimeoutSeconds);

  const CatalogEntry& files = parsed->entries[1];
  EXPECT_FALSE(files.isArchive());
  ASSERT_EQ(files.files.size(), 5u);
  // Five files of 10 bytes each. The sizes are those of the downloads as listed, with both parts
  // counted.
  EXPECT_EQ(files.totalSize(), 50u);
  EXPECT_EQ(files.limits.connectTimeoutSeconds, 0.5);
  EXPECT_EQ(files.limits.lowSpeedTimeoutSeconds, 2);
  EXPECT_EQ(files.files[1].target(), "dict.txt");
  EXPECT_TRUE(files.files[1].gzip);
  // Both parts have installAs as their target, not their own path or the concatenated lm.txt.gz.
  // Position 2 holding part 1 shows that the parser keeps the listed order and does not sort by
  // partIndex.
  EXPECT_EQ(files.files[2].target(), "lm.txt");
  EXPECT_EQ(files.files[2].partIndex, 1);
}

TEST(ParseCatalogTest, NormalisesLocaleAndChecksum) {
  // Three things at once: the underscore becomes a hyphen, the checksum is lowered, and a bare
  // array is accepted as a document, in which case includeBuiltin is true.
  json entry = archiveEntry("en_GB");
  entry["sha256"] = std::string(64, 'A');
  std::optional<CatalogDocument> parsed = parseCatalog(json::array({entry}).dump());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->includeBuiltin);
  ASSERT_EQ(parsed->entries.size(), 1u);
  EXPECT_EQ(parsed->entries[0].locale, "en-GB");
  EXPECT_EQ(parsed->entries[0].sha256, kSha);
}

TEST(ParseCatalogTest, MalformedDocumentsAreIgnoredWhole) {
  // Each of these gives no document at all, even where the models list itself is fine: a bad
  // document-level setting is not skipped like a bad entry. The last one carries a stray 0xff byte
  // after the list.
  static const char* const kDocuments[] = {
      "",
      "{",
      "42",
      "\"models\"",
      R"({"includeBuiltin": "no"})",
      R"({"models": {}})",
      R"({"connectTimeoutSeconds": -1, "models": []})",
      R"({"lowSpeedTimeoutSeconds": "1", "models": []})",
      R"({"maxUnpackedBytes": 0, "models": []})",
      "{\"models\": [] \xff}",
  };
  for (const char* doc : kDocuments) {
    EXPECT_FALSE(parseCatalog(doc)) << "document " << doc;
  }
  // An empty object, by contrast, is a valid document that adds nothing and keeps the built-in
  // models.
  std::optional<CatalogDocument> empty = parseCatalog("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->includeBuiltin);
  EXPECT_TRUE(empty->entries.empty());
}

// Each case sets exactly one of the two functions. The test picks the expected locales by whether
// spoilArchive is set, so a case with both would expect the wrong list.
struct SkipCase {
  const char* name;
  std::function<void(json&)> spoilArchive;  // null: spoil the files entry
  std::function<void(json&)> spoilFiles;
};

TEST(ParseCatalogTest, InvalidEntriesAreSkippedAlone) {
  // Positions in "files" are those of filesEntry(). Some cases lean on its values: "parts with a
  // gap" turns index 1 into 2, leaving 0 and 2; "language model not among the files" names
  // lm.txt.gz, which is only the joined download, while the installed file is lm.txt; "acoustic
  // model not a folder of files" names a file where a folder is needed.
  static const SkipCase kCases[] = {
      {"archive without sha256", [](json& e) { e.erase("sha256"); }, nullptr},
      {"archive sha256 too short", [](json& e) { e["sha256"] = std::string(63, 'a'); },
       nullptr},
      {"archive sha256 not hex", [](json& e) { e["sha256"] = std::string(64, 'g'); },
       nullptr},
      {"ftp url", [](json& e) { e["url"] = "ftp://example.invalid/x.tar.gz"; }, nullptr},
      {"url without scheme", [](json& e) { e["url"] = "example.invalid/x"; }, nullptr},
      {"locale escaping the store", [](json& e) { e["locale"] = "../x"; }, nullptr},
      {"locale und", [](json& e) { e["locale"] = "und"; }, nullptr},
      {"locale with space", [](json& e) { e["locale"] = "en GB"; }, nullptr},
      {"locale not a string", [](json& e) { e["locale"] = 7; }, nullptr},
      {"acoustic model with ..", [](json& e) { e["acousticModel"] = "../am"; }, nullptr},
      {"absolute language model", [](json& e) { e["languageModel"] = "/lm.bin"; },
       nullptr},
      {"dictionary missing", [](json& e) { e.erase("dictionary"); }, nullptr},
      {"negative size", [](json& e) { e["size"] = -1; }, nullptr},
      {"size as text", [](json& e) { e["size"] = "123"; }, nullptr},
      {"zero timeout", [](json& e) { e["lowSpeedTimeoutSeconds"] = 0; }, nullptr},
      {"sample rate out of range", [](json& e) { e["sampleRate"] = 5; }, nullptr},
      {"entry not an object", [](json& e) { e = "en-GB"; }, nullptr},
      {"file without sha256", nullptr, [](json& e) { e["files"][0].erase("sha256"); }},
      {"file with .. path", nullptr, [](json& e) { e["files"][4]["path"] = "../LICENSE"; }},
      {"file with empty component", nullptr,
       [](json& e) { e["files"][0]["path"] = "am//mdef"; }},
      {"gzip not a boolean", nullptr, [](json& e) { e["files"][1]["gzip"] = "yes"; }},
      {"part without index", nullptr, [](json& e) { e["files"][2].erase("partIndex"); }},
      {"parts with a gap", nullptr, [](json& e) { e["files"][2]["partIndex"] = 2; }},
      {"two files stored under one name", nullptr,
       [](json& e) { e["files"][4]["path"] = "dict.txt"; }},
      {"a file inside another file", nullptr,
       [](json& e) { e["files"][4]["path"] = "dict.txt/x"; }},
      {"a file named like the manifest", nullptr,
       [](json& e) { e["files"][4]["path"] = "manifest.json"; }},
      {"dictionary not among the files", nullptr,
       [](json& e) { e["dictionary"] = "other.txt"; }},
      {"language model not among the files", nullptr,
       [](json& e) { e["languageModel"] = "lm.txt.gz"; }},
      {"acoustic model not a folder of files", nullptr,
       [](json& e) { e["acousticModel"] = "dict.txt"; }},
      {"empty file list", nullptr, [](json& e) { e["files"] = json::array(); }},
      {"files and url at once", nullptr,
       [](json& e) { e["url"] = "https://example.invalid/x.tar.gz"; }},
  };
  for (const SkipCase& c : kCases) {
    // Built afresh for each case, so that one case's damage cannot carry over into the next.
    json archive = archiveEntry();
    json files = filesEntry();
    if (c.spoilArchive) c.spoilArchive(archive);
    if (c.spoilFiles) c.spoilFiles(files);
    // The spoiled entry is first or second and the intact de-DE entry comes last, which shows that
    // parsing goes on after a skip. With the archive spoiled, fr-FR and de-DE remain.
    json doc = {{"models", {archive, files, archiveEntry("de-DE")}}};
    std::optional<CatalogDocument> parsed = parseCatalog(doc.dump());
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->skippedEntries, 1) << c.name;
    std::vector<std::string> expected =
        c.spoilArchive ? std::vector<std::string>{"fr-FR", "de-DE"}
                       : std::vector<std::string>{"en-GB", "de-DE"};
    EXPECT_EQ(locales(parsed->entries), expected) << c.name;
  }
}

// A valid Vosk archive entry with pinned contents. The pins are 0 am/final.mdl, 1 conf/mfcc.conf,
// 2 conf/model.conf, 3 graph/HCLr.fst and 4 README; the cases below address them by these
// positions. The first three are required, so harmless changes are made to README. The archive
// checksum is in upper case to exercise lowering here too.
json voskEntry(const std::string& locale = "en-US") {
  json files = json::array();
  for (const char* path : {"am/final.mdl", "conf/mfcc.conf", "conf/model.conf",
                           "graph/HCLr.fst", "README"}) {
    files.push_back({{"path", path}, {"size", 7}, {"sha256", std::string(64, 'e')}});
  }
  return {{"locale", locale},
          {"engine", "vosk"},
          {"name", "vosk-model-small-en-us-0.15"},
          {"url", "https://example.invalid/vosk-model-small-en-us-0.15.zip"},
          {"sha256", std::string(64, 'F')},
          {"size", 41205931},
          {"modelFolder", "vosk-model-small-en-us-0.15"},
          {"modelFiles", files}};
}

TEST(ParseCatalogTest, ReadsVoskEntriesAndPinnedFiles) {
  // Names the engine and a model name explicitly, where the plain archiveEntry() at the end of the
  // list leaves both out.
  json files = filesEntry("de-DE");
  files["engine"] = "pocketsphinx";
  files["name"] = "de_pocketsphinx-cmu";
  json vosk = voskEntry();
  // The file-list form, the model at the root.
  json voskFiles = {{"locale", "en-GB"}, {"engine", "vosk"}, {"name", "m_1+x"},
                    {"files", json::array()}};
  for (const char* path : {"am/final.mdl", "conf/mfcc.conf", "conf/model.conf"}) {
    voskFiles["files"].push_back({{"path", path},
                                  {"url", std::string("file:///srv/") + path},
                                  {"sha256", std::string(64, 'a')}});
  }
  std::optional<CatalogDocument> parsed =
      parseCatalog(json::array({vosk, files, voskFiles, archiveEntry()}).dump());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->skippedEntries, 0);
  ASSERT_EQ(parsed->entries.size(), 4u);

  const CatalogEntry& v = parsed->entries[0];
  EXPECT_EQ(v.engine, ModelEngine::kVosk);
  EXPECT_TRUE(v.isArchive());
  EXPECT_EQ(v.name, "vosk-model-small-en-us-0.15");
  EXPECT_EQ(v.modelFolder, "vosk-model-small-en-us-0.15");
  // voskEntry() gives this checksum in upper case.
  EXPECT_EQ(v.sha256, std::string(64, 'f'));
  EXPECT_TRUE(v.acousticModel.empty());
  ASSERT_EQ(v.modelFiles.size(), 5u);
  EXPECT_EQ(v.modelFiles[0].path, "am/final.mdl");
  EXPECT_EQ(v.modelFiles[0].size, 7u);
  EXPECT_EQ(v.modelFiles[0].sha256, std::string(64, 'e'));

  EXPECT_EQ(parsed->entries[1].engine, ModelEngine::kPocketSphinx);
  EXPECT_EQ(parsed->entries[1].name, "de_pocketsphinx-cmu");
  EXPECT_EQ(parsed->entries[2].engine, ModelEngine::kVosk);
  EXPECT_TRUE(parsed->entries[2].modelFolder.empty());
  EXPECT_TRUE(parsed->entries[2].modelFiles.empty());
  // No "engine" key means PocketSphinx, and there the name may be missing. A Vosk entry without a
  // name is skipped, as the next test shows.
  EXPECT_EQ(parsed->entries[3].engine, ModelEngine::kPocketSphinx);
  EXPECT_TRUE(parsed->entries[3].name.empty());
}

TEST(ParseCatalogTest, InvalidVoskKeysAndPinsSkipTheEntry) {
  // Unlike SkipCase, one function serves both kinds of entry, and the flag says which valid entry
  // it is applied to.
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;  // of voskEntry(), or of a PocketSphinx
    bool pocketSphinx = false;         // archive entry when set
  };
  // Positions in "modelFiles" are those of voskEntry(). Erasing 2 removes the required
  // conf/model.conf. Moving pin 3 to README/x makes README, pin 4, both a file and a folder.
  // Giving pin 4 the path am/final.mdl repeats pin 0.
  const Case kCases[] = {
      {"unknown engine", [](json& e) { e["engine"] = "kaldi"; }},
      {"engine not a string", [](json& e) { e["engine"] = 1; }},
      {"Vosk without a name", [](json& e) { e.erase("name"); }},
      {"name with a slash", [](json& e) { e["name"] = "a/b"; }},
      {"name of a hidden file", [](json& e) { e["name"] = ".vosk"; }},
      {"name ..", [](json& e) { e["name"] = ".."; }},
      {"name with a space", [](json& e) { e["name"] = "a b"; }},
      {"name too long", [](json& e) { e["name"] = std::string(129, 'a'); }},
      {"name not a string", [](json& e) { e["name"] = 5; }},
      {"Vosk entry with PocketSphinx parts", [](json& e) { e["dictionary"] = "d.dic"; }},
      {"model folder with ..", [](json& e) { e["modelFolder"] = "../x"; }},
      {"absolute model folder", [](json& e) { e["modelFolder"] = "/x"; }},
      {"pins without a required file",
       [](json& e) { e["modelFiles"].erase(2); }},
      {"pinned path with ..", [](json& e) { e["modelFiles"][4]["path"] = "../README"; }},
      {"pinned file without a size", [](json& e) { e["modelFiles"][4].erase("size"); }},
      {"pinned file with a bad checksum",
       [](json& e) { e["modelFiles"][4]["sha256"] = "abc"; }},
      {"file pinned twice", [](json& e) { e["modelFiles"][4]["path"] = "am/final.mdl"; }},
      {"pinned file inside another", [](json& e) { e["modelFiles"][3]["path"] = "README/x"; }},
      {"pinned manifest at the root",
       [](json& e) {
         // Without modelFolder the pinned files sit at the root of the model, where the name
         // manifest.json is refused.
         e.erase("modelFolder");
         e["modelFiles"][4]["path"] = "manifest.json";
       }},
      {"empty pin list", [](json& e) { e["modelFiles"] = json::array(); }},
      {"pins not a list", [](json& e) { e["modelFiles"] = json::object(); }},
      {"Vosk files form without conf/model.conf",
       [](json& e) {
         // Turns the archive entry into the file-list form: url and modelFiles go, files comes in.
         // modelFolder stays, so the paths must begin with that folder. conf/model.conf is the
         // required file left out.
         e.erase("url");
         e.erase("sha256");
         e.erase("modelFiles");
         e["files"] = json::array();
         for (const char* path : {"am/final.mdl", "conf/mfcc.conf"}) {
           e["files"].push_back({{"path", std::string("vosk-model-small-en-us-0.15/") + path},
                                 {"url", "https://example.invalid/x"},
                                 {"sha256", std::string(64, path[0] == 'a' ? 'a' : 'b')}});
         }
       }},
      {"PocketSphinx entry with a model folder",
       [](json& e) { e["modelFolder"] = "model"; }, true},
      {"PocketSphinx pins without the dictionary",
       [](json& e) {
         // Covers the acoustic model folder and the language model, but not model/dict.txt.
         e["modelFiles"] = {{{"path", "model/am/mdef"}, {"size", 1}, {"sha256", kSha}},
                            {{"path", "model/lm.bin"}, {"size", 1}, {"sha256", kSha}}};
       },
       true},
  };
  for (const Case& c : kCases) {
    json spoiled = c.pocketSphinx ? archiveEntry() : voskEntry();
    c.spoil(spoiled);
    // The intact en-AU entry follows the spoiled one, so its presence in the result shows that
    // just one entry was lost.
    json doc = json::array({spoiled, voskEntry("en-AU")});
    std::optional<CatalogDocument> parsed = parseCatalog(doc.dump());
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->skippedEntries, 1) << c.name;
    EXPECT_EQ(locales(parsed->entries), (std::vector<std::string>{"en-AU"})) << c.name;
  }
  // The same PocketSphinx entry with all three parts pinned is read.
  json pinned = archiveEntry();
  // The counterpart of the last case above: adding the dictionary pin is the only difference, so
  // its absence is what caused the skip. A single file below model/am is enough to cover the
  // acoustic model folder.
  pinned["modelFiles"] = {{{"path", "model/am/mdef"}, {"size", 1}, {"sha256", kSha}},
                          {{"path", "model/lm.bin"}, {"size", 1}, {"sha256", kSha}},
                          {{"path", "model/dict.txt"}, {"size", 1}, {"sha256", kSha}}};
  std::optional<CatalogDocument> parsed = parseCatalog(json::array({pinned}).dump());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->entries.size(), 1u);
  EXPECT_EQ(parsed->entries[0].modelFiles.size(), 3u);
}

TEST(MergeCatalogsTest, UserEntriesReplaceAddOrDropBuiltins) {
  // The entries are copied out before the temporary document goes away. The list is kept for all
  // three merges below.
  std::vector<CatalogEntry> builtin =
      parseCatalog(json::array({archiveEntry("en-US"), archiveEntry("zh-CN")}).dump())
          ->entries;
  // Written in odd case and with an underscore, so it replaces the built-in zh-CN only if locales
  // are compared in normalised form.
  json replacement = archiveEntry("ZH_cn");
  replacement["url"] = "https://mirror.invalid/zh.tar.gz";
  // de-DE appears twice with different URLs to show which one wins.
  json user = {{"models", {replacement, archiveEntry("de-DE"), archiveEntry("de-DE")}}};
  user["models"][2]["url"] = "https://mirror.invalid/de-2.tar.gz";

  std::vector<CatalogEntry> merged = mergeCatalogs(builtin, parseCatalog(user.dump()));
  // A replacement takes the place of the built-in entry it replaces, and a new locale goes to the
  // end. Of the two de-DE entries one is left, the later one.
  ASSERT_EQ(locales(merged), (std::vector<std::string>{"en-US", "zh-CN", "de-DE"}));
  EXPECT_EQ(merged[1].url, "https://mirror.invalid/zh.tar.gz");
  EXPECT_EQ(merged[2].url, "https://mirror.invalid/de-2.tar.gz");

  // Without the built-in models en-US disappears, the user's own order is kept, and the doubled
  // de-DE still counts once.
  user["includeBuiltin"] = false;
  EXPECT_EQ(locales(mergeCatalogs(builtin, parseCatalog(user.dump()))),
            (std::vector<std::string>{"zh-CN", "de-DE"}));
  // An absent user document, which is also what parseCatalog gives for a malformed one, leaves the
  // built-in list as it was.
  EXPECT_EQ(locales(mergeCatalogs(builtin, std::nullopt)),
            (std::vector<std::string>{"en-US", "zh-CN"}));
}

TEST(LoadCatalogTest, UnreadableOrMalformedUserFileKeepsBuiltins) {
  testing::ScopedTempDir dir;
  std::string path = dir.path() + "/catalog.json";
  const std::size_t builtins = builtinCatalog().size();
  EXPECT_EQ(loadCatalog(path).size(), builtins);  // missing
  // Cut off in the middle of the list. Its includeBuiltin: false must have no effect, or a
  // half-written file would leave the user with no models.
  testing::writeFile(path, "{\"includeBuiltin\": false, \"models\": [");
  EXPECT_EQ(loadCatalog(path).size(), builtins);
  // The same setting in a complete file does take effect, so the two checks above did not pass
  // merely because the file went unread.
  testing::writeFile(path, json{{"includeBuiltin", false},
                                {"models", {archiveEntry()}}}.dump());
  EXPECT_EQ(locales(loadCatalog(path)), (std::vector<std::string>{"en-GB"}));
}

// Accepts lower case only, the form the parser produces.
bool isHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

TEST(BuiltinCatalogTest, EveryEntryIsWellFormed) {
  // Every entry of the data file must survive the parser's checks.
  json raw = json::parse(testing::readFile(std::string(ORVO_TEST_SOURCE_DIR) +
                                           "/src/platform/linux/models/builtin_catalog.json"));
  const std::vector<CatalogEntry>& entries = builtinCatalog();
  // The parser drops a bad entry without failing, so a loss shows only by comparing with the raw
  // count. The fixed number below must be changed along with the data file.
  ASSERT_EQ(entries.size(), raw["models"].size());
  ASSERT_EQ(entries.size(), 14u);

  std::set<std::string> seen;
  for (const CatalogEntry& e : entries) {
    SCOPED_TRACE(e.locale);
    EXPECT_TRUE(isStoreLocaleTag(e.locale));
    // Compares locales in lower case, so tags that differ only in case count as duplicates. The
    // later lookup of "zh-cn" relies on this form.
    EXPECT_TRUE(seen.insert(normalizedLowerLocaleId(e.locale)).second) << "duplicate locale";
    EXPECT_FALSE(e.source.empty());
    EXPECT_FALSE(e.name.empty());
    ASSERT_TRUE(e.totalSize());
    // The checks below expect a list of files with the three PocketSphinx parts, which the en-US
    // Vosk archive does not have.
    if (e.engine == ModelEngine::kVosk) continue;  // below
    EXPECT_FALSE(e.isArchive());
    std::set<std::string> targets;
    for (const CatalogFile& f : e.files) {
      EXPECT_TRUE(isHex64(f.sha256)) << f.path;
      ASSERT_TRUE(f.size) << f.path;
      EXPECT_GT(*f.size, 0u) << f.path;
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(f.url.rfind("https://", 0), 0u) << f.url;
      // Collects installed names rather than download paths. Parts joined into one file therefore
      // count once, and the model parts are looked up under the names they will have on disk.
      targets.insert(f.target());
    }
    EXPECT_TRUE(targets.count("LICENSE"));
    EXPECT_TRUE(targets.count(e.languageModel)) << e.languageModel;
    EXPECT_TRUE(targets.count(e.dictionary)) << e.dictionary;
    EXPECT_TRUE(targets.count(e.acousticModel + "/mdef"));
    EXPECT_TRUE(targets.count(e.acousticModel + "/feat.params"));
  }
  EXPECT_TRUE(seen.count("zh-cn"));
  // Returns a copy. Binding it to a reference, or looping over its `files` member, keeps that copy
  // alive; going through an accessor function in the loop would not. The locale must be in the
  // catalogue, since the result of the search is dereferenced directly.
  auto find = [&](const std::string& locale) {
    return *std::find_if(entries.begin(), entries.end(),
                         [&](const CatalogEntry& e) { return e.locale == locale; });
  };
  EXPECT_EQ(find("en-IN").sampleRate, 8000);

  // en-US: the upstream zip of the small Vosk model, every file pinned as
  // the repository's list of sources pins it.
  const CatalogEntry& english = find("en-US");
  // The first model in the sources list is the small English one; DocumentedCatalogueTest uses the
  // second.
  json pins = json::parse(testing::readFile(std::string(ORVO_TEST_SOURCE_DIR) +
                                            "/deps/vosk-sources.json"))["models"][0];
  EXPECT_EQ(english.engine, ModelEngine::kVosk);
  EXPECT_TRUE(english.isArchive());
  EXPECT_EQ(english.name, pins["name"]);
  EXPECT_EQ(english.url, pins["upstream"]["url"]);
  EXPECT_EQ(english.url.rfind("https://", 0), 0u);
  EXPECT_EQ(english.sha256, pins["upstream"]["sha256"]);
  EXPECT_EQ(english.size, pins["upstream"]["size"].get<std::uint64_t>());
  EXPECT_EQ(english.modelFolder, pins["upstream"]["topFolder"]);
  EXPECT_EQ(english.sampleRate, 16000);
  ASSERT_EQ(english.modelFiles.size(), pins["files"].size());
  // Compared by position, so both JSON files must list the model's files in the same order.
  for (std::size_t i = 0; i < english.modelFiles.size(); ++i) {
    EXPECT_EQ(english.modelFiles[i].path, pins["files"][i]["path"]);
    EXPECT_EQ(english.modelFiles[i].size, pins["files"][i]["size"].get<std::uint64_t>());
    EXPECT_EQ(english.modelFiles[i].sha256, pins["files"][i]["sha256"]);
  }
  // Counts the pieces of the split language model. Each partIndex must equal the number of parts
  // seen before it, so the data file has to list them as 0, 1, 2, 3, 4.
  int parts = 0;
  for (const CatalogFile& f : find("ru-RU").files) {
    if (f.concatenateInto.empty()) continue;
    EXPECT_EQ(f.partIndex, parts++);
    EXPECT_EQ(f.target(), "base_language_model.txt");
    EXPECT_TRUE(f.gzip);
  }
  EXPECT_EQ(parts, 5);
}

// Every catalogue the protocol document shows is read whole, and its
// ready-to-paste entry of the larger English model carries the pins of
// deps/vosk-sources.json.
TEST(DocumentedCatalogueTest, ExamplesAreReadWithNoEntrySkipped) {
  std::string doc = testing::readFile(std::string(ORVO_TEST_SOURCE_DIR) + "/docs/protocol.md");
  // Captures the body of each fenced json block. [\s\S] is used because a dot does not match line
  // breaks, and the lazy *? stops at the nearest closing fence instead of running on to the last
  // one in the document.
  std::regex block("```json\n([\\s\\S]*?)\n```");
  int catalogues = 0;
  bool largeModelShown = false;
  json pins = json::parse(testing::readFile(std::string(ORVO_TEST_SOURCE_DIR) +
                                            "/deps/vosk-sources.json"))["models"][1];
  for (std::sregex_iterator it(doc.begin(), doc.end(), block), end; it != end; ++it) {
    std::string text = (*it)[1];
    // Blocks that never mention "models" are other JSON examples and are passed over.
    if (text.find("\"models\"") == std::string::npos) continue;
    ++catalogues;
    std::optional<CatalogDocument> parsed = parseCatalog(text);
    ASSERT_TRUE(parsed) << text.substr(0, 200);
    EXPECT_EQ(parsed->skippedEntries, 0) << text.substr(0, 200);
    for (const CatalogEntry& e : parsed->entries) {
      // Only the larger model is compared with the pins; for the other entries it is enough that
      // none was skipped.
      if (e.name != pins["name"]) continue;
      largeModelShown = true;
      EXPECT_EQ(e.locale, "en-US");
      EXPECT_EQ(e.engine, ModelEngine::kVosk);
      EXPECT_EQ(e.url, pins["upstream"]["url"]);
      EXPECT_EQ(e.sha256, pins["upstream"]["sha256"]);
      EXPECT_EQ(e.size, pins["upstream"]["size"].get<std::uint64_t>());
      EXPECT_EQ(e.modelFolder, pins["upstream"]["topFolder"]);
      ASSERT_EQ(e.modelFiles.size(), pins["files"].size());
      for (std::size_t i = 0; i < e.modelFiles.size(); ++i) {
        EXPECT_EQ(e.modelFiles[i].path, pins["files"][i]["path"]);
        EXPECT_EQ(e.modelFiles[i].size, pins["files"][i]["size"].get<std::uint64_t>());
        EXPECT_EQ(e.modelFiles[i].sha256, pins["files"][i]["sha256"]);
      }
    }
  }
  // Guards against passing on nothing: if the fences or the model's name changed, the loop would
  // find no match and none of its checks would run.
  EXPECT_GE(catalogues, 2);
  EXPECT_TRUE(largeModelShown);
}

}  // namespace
}  // namespace orvo::models
