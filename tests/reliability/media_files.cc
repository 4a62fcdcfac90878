/*
 * Builds the inputs the reliability tests feed to the tool: WAV files, model archives with their
 * catalogue entries, and raw bytes to patch or corrupt. Audio and archives come from command-line
 * programs run through one helper, which reports a failure to the current test and then returns,
 * so a builder still hands back its path or entry. Generated files go into the caller's temporary
 * folder and last no longer than it does.
 */
#include "reliability/media_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process_runner.h"

namespace orvo::reliability {

namespace fs = std::filesystem;

namespace {
constexpr char kLibrivoxDir[] = "/usr/share/pocketsphinx/test/data/librivox";
}  // namespace

// argv must not be empty: its first element becomes the program's path and the rest its arguments.
// The expectation is non-fatal, so the caller goes on after a failed or timed-out tool.
void runFixtureTool(const std::vector<std::string>& argv) {
  testing::ChildOptions options;
  options.program = "/usr/bin/" + argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.timeout = std::chrono::milliseconds(30000);
  const testing::ChildRun run = testing::runChild(options);
  std::ostringstream command;
  for (const std::string& a : argv) command << a << ' ';
  EXPECT_TRUE(run.exited() && run.exitCode == 0) << command.str() << run;
}

std::string sha256OfFile(const std::string& path) {
  testing::ChildOptions sha;
  sha.program = "/usr/bin/sha256sum";
  sha.args = {path};
  const testing::ChildRun digest = testing::runChild(sha);
  EXPECT_EQ(digest.exitCode, 0) << digest;
  // sha256sum prints the digest first, then the file name; the cut keeps the 64 digits. Empty
  // output gives an empty string.
  return digest.stdoutText.substr(0, 64);
}

nlohmann::json makeModelArchive(const testing::ScopedTempDir& dir, const std::string& locale,
                                const std::vector<DictionaryWord>& words) {
  const std::string root = dir.file("model-src-" + locale);
  fs::create_directories(root + "/model");
  // The copy does not overwrite, so a second call with the same locale and folder throws here.
  fs::copy("/usr/share/pocketsphinx/model/en-us/en-us", root + "/model/am",
           fs::copy_options::recursive);
  std::ofstream lm(root + "/model/lm.arpa");
  // The count covers the words plus the two sentence marks: three words give "ngram 1=5". Weights
  // are base-10 logarithms, -0.6990 being about 0.2, whatever the number of words.
  lm << "\\data\\\nngram 1=" << words.size() + 2 << "\n\n\\1-grams:\n"
     << "-0.6990 </s>\n-99 <s>\n";
  for (const DictionaryWord& w : words) lm << "-0.6990 " << w.word << "\n";
  lm << "\n\\end\\\n";
  // Closing flushes the text to disk before tar reads it.
  lm.close();
  std::ofstream dict(root + "/model/dict");
  for (const DictionaryWord& w : words) dict << w.word << " " << w.phones << "\n";
  dict.close();
  const std::string archive = dir.file(locale + ".tar.gz");
  // With -C the members are named from "model/" on, as the paths in the entry below expect.
  runFixtureTool({"tar", "-czf", archive, "-C", root, "model"});
  return {{"locale", locale},
          {"url", "file://" + archive},
          {"sha256", sha256OfFile(archive)},
          {"size", fs::file_size(archive)},
          {"acousticModel", "model/am"},
          {"languageModel", "model/lm.arpa"},
          {"dictionary", "model/dict"}};
}

std::string makeToneWav(const testing::ScopedTempDir& dir, const std::string& name,
                        double seconds) {
  const std::string path = dir.file(name);
  // -R -D: no dither, so that the samples are the same on every run.
  runFixtureTool({"sox",
                  "-q",
                  "-R",
                  "-D",
                  "-n",
                  "-r",
                  "16000",
                  "-c",
                  "1",
                  "-b",
                  "16",
                  "-e",
                  "signed-integer",
                  path,
                  "synth",
                  std::to_string(seconds),
                  "sine",
                  "440",
                  "vol",
                  "0.5"});
  return path;
}

std::vector<std::string> librivoxSamples() {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(kLibrivoxDir, ec)) return out;
  for (const auto& entry : fs::directory_iterator(kLibrivoxDir, ec)) {
    if (entry.path().extension() == ".wav") out.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting keeps the joined audio the same between runs.
  std::sort(out.begin(), out.end());
  return out;
}

std::string makeLongSpeechWav(const testing::ScopedTempDir& dir, const std::string& name,
                              int repeats) {
  std::vector<std::string> argv = {"sox", "-q", "-R", "-D"};
  const std::vector<std::string> samples = librivoxSamples();
  // sox joins its inputs in order: samples a and b with two repeats give a b a b.
  for (int i = 0; i < repeats; ++i) argv.insert(argv.end(), samples.begin(), samples.end());
  const std::string path = dir.file(name);
  argv.push_back(path);
  runFixtureTool(argv);
  return path;
}

// A file that cannot be opened reads as an empty string.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::string pseudoRandomBytes(std::size_t count, std::uint32_t seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes with any library.
  std::mt19937 generator(seed);
  std::string out(count, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

// 0x01020304 is stored as 04 03 02 01. The four bytes must already exist: indexing neither grows
// the string nor checks the range.
void putLe32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void putLe16(std::string& bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<char>(value & 0xFF);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

}  // namespace orvo::reliability
