// Damaged audio and files that are not audio at all, through the real media
// reader: in the scripted binary (whose analyzer reads the whole PCM, so
// the decoded sample count shows what the reader delivered) and in the
// product binary. A file without a decodable audio stream ends with
// preparing, transcribing and "transcription_failed" with a short Chinese
// description; a file of zero frames ends with an empty done record;
// damaged packets are skipped and decoding goes on. Every run stays within
// a bounded address space and time, and writes nothing on standard error.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/media_files.h"
#include "reliability/tool_run.h"
#include "support/scoped_temp_dir.h"

namespace orvo::reliability {
namespace {

using nlohmann::json;

constexpr double kToneSeconds = 2.0;
constexpr std::int64_t kToneSamples = 32000;

// The tone's WAV cut after this many bytes (header 44, then samples).
constexpr std::size_t kTruncatedSize = 20000;

const char kCannotRead[] = "re:本地转写失败：无法读取音频文件（.+）";
const char kNoAudioStream[] = "re:本地转写失败：文件中没有可解码的音频流(（.+）)?";

// Every fixture, made once for the suite.
class MediaFixtures {
 public:
  MediaFixtures() {
    const std::string tone = makeToneWav(dir_, "tone.wav", kToneSeconds);
    const std::string wav = readBytes(tone);

    writeBytes(dir_.file("empty.wav"), "");
    writeBytes(dir_.file("header_only.wav"), wav.substr(0, 44));
    writeBytes(dir_.file("cut_in_header.wav"), wav.substr(0, 30));
    writeBytes(dir_.file("truncated.wav"), wav.substr(0, kTruncatedSize));
    writeBytes(dir_.file("random.wav"), pseudoRandomBytes(65536, 20240601));
    writeBytes(dir_.file("text.wav"), "RIFF? no: this is a note someone saved as .wav\n");

    std::string sizes = wav;
    putLe32(sizes, 4, 0xFFFFFFFFu);
    putLe32(sizes, 40, 0xFFFFFFF0u);
    writeBytes(dir_.file("huge_sizes.wav"), sizes);
    std::string rate = wav;
    putLe32(rate, 24, 0xFFFFFFFFu);
    putLe32(rate, 28, 0xFFFFFFFFu);
    writeBytes(dir_.file("huge_rate.wav"), rate);
    std::string channels = wav;
    putLe16(channels, 22, 0xFFFF);
    writeBytes(dir_.file("huge_channels.wav"), channels);
    std::string zeroRate = wav;
    putLe32(zeroRate, 24, 0);
    writeBytes(dir_.file("zero_rate.wav"), zeroRate);
    std::string zeroBits = wav;
    putLe16(zeroBits, 34, 0);
    writeBytes(dir_.file("zero_bits.wav"), zeroBits);

    runFixtureTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "color=c=red:s=16x16", "-frames:v", "1", "-f", "image2", "-c:v", "png",
                    dir_.file("image.wav")});
    runFixtureTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=s=32x32:d=1:r=10", "-c:v", "mpeg4", "-f", "mp4",
                    dir_.file("video_without_audio.wav")});

    // FLAC frames carry checksums: a damaged frame is refused by the
    // decoder and must be skipped.
    runFixtureTool({"sox", "-q", "-R", "-D", tone, dir_.file("tone.flac")});
    std::string flac = readBytes(dir_.file("tone.flac"));
    const std::string junk = pseudoRandomBytes(2000, 7);
    flac.replace(flac.size() / 2, junk.size(), junk);
    writeBytes(dir_.file("damaged.flac"), flac);
    runFixtureTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", tone, "-c:a", "libmp3lame",
                    "-b:a", "32k", dir_.file("tone.mp3")});
    std::string mp3 = readBytes(dir_.file("tone.mp3"));
    mp3.replace(mp3.size() / 2, 600, pseudoRandomBytes(600, 11));
    writeBytes(dir_.file("damaged.mp3"), mp3);
    writeBytes(dir_.file("cut.mp3"), readBytes(dir_.file("tone.mp3")).substr(0, mp3.size() / 3));

    // STREAMINFO claims 2^36 - 1 samples: the stated duration is huge, the
    // audio is what it is.
    std::string claims = readBytes(dir_.file("tone.flac"));
    claims[21] = static_cast<char>((claims[21] & 0xF0) | 0x0F);
    for (int i = 22; i < 26; ++i) claims[i] = static_cast<char>(0xFF);
    writeBytes(dir_.file("huge_length.flac"), claims);

    runFixtureTool({"sox", "-q", "-R", "-n", "-r", "16000", "-c", "1", dir_.file("no_frames.flac"),
                    "trim", "0", "0"});
    runFixtureTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", tone, "-c:a", "aac", "-f",
                    "mp4", dir_.file("tone.m4a")});
    // An MP4 whose index (moov, written last) is cut off.
    const std::string m4a = readBytes(dir_.file("tone.m4a"));
    writeBytes(dir_.file("index_cut_off.m4a"), m4a.substr(0, m4a.size() * 2 / 3));
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

 private:
  testing::ScopedTempDir dir_;
};

struct BadMediaCase {
  const char* name;
  const char* file;
  // The duration of the transcribing record (as FFmpeg states it, in
  // whole microseconds); -1: any positive value (an MP3's estimate).
  double duration;
  // The error message ("re:" pattern), or nullptr for an empty done record.
  const char* error;
  // Scripted: samples decoded at 16 kHz, at least and at most.
  std::int64_t minSamples = 0;
  std::int64_t maxSamples = 0;
};

const BadMediaCase kCases[] = {
    {"empty_file", "empty.wav", 0, kCannotRead},
    {"header_without_data", "header_only.wav", 0, nullptr, 0, 0},
    {"cut_inside_the_header", "cut_in_header.wav", 0, kCannotRead},
    // What is there decodes; the missing rest is the end of the audio.
    {"truncated_wav", "truncated.wav", (kTruncatedSize - 44) / 32000.0, nullptr,
     (kTruncatedSize - 44) / 2, (kTruncatedSize - 44) / 2},
    {"random_bytes", "random.wav", 0, kCannotRead},
    {"text_named_wav", "text.wav", 0, kCannotRead},
    {"png_named_wav", "image.wav", 0, kNoAudioStream},
    {"video_without_audio", "video_without_audio.wav", 1, kNoAudioStream},
    {"riff_and_data_sizes_near_4_gib", "huge_sizes.wav", kToneSeconds, nullptr, kToneSamples,
     kToneSamples},
    {"sample_and_byte_rate_4_giga", "huge_rate.wav", 0, kCannotRead},
    {"65535_channels", "huge_channels.wav", kToneSeconds, kNoAudioStream},
    {"zero_sample_rate", "zero_rate.wav", 0, kCannotRead},
    {"zero_bits_per_sample", "zero_bits.wav", kToneSeconds, kNoAudioStream},
    {"flac_with_damaged_frames", "damaged.flac", kToneSeconds, nullptr, kToneSamples * 6 / 10,
     kToneSamples},
    {"mp3_with_damaged_frames", "damaged.mp3", -1, nullptr, kToneSamples * 6 / 10,
     kToneSamples + 2000},
    {"mp3_cut_short", "cut.mp3", -1, nullptr, kToneSamples / 5, kToneSamples / 2},
    {"flac_claiming_2e36_samples", "huge_length.flac", 4294967.295938, nullptr,
     kToneSamples * 9 / 10, kToneSamples},
    {"flac_of_zero_frames", "no_frames.flac", 0, nullptr, 0, 0},
    {"mp4_index_cut_off", "index_cut_off.m4a", 0, kCannotRead},
};

json scriptForRealMedia() {
  return json::parse(R"({
    "engine": {"supportedLocales": ["en_US"], "installedLocales": ["en_US"],
               "analyzer": {"readPcm": 16000}},
    "platform": {"existingPaths": "real"},
    "media": "real"
  })");
}

class BadMediaTest : public ::testing::TestWithParam<Tool> {
 protected:
  static void SetUpTestSuite() { files_ = new MediaFixtures(); }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  static MediaFixtures* files_;
};

MediaFixtures* BadMediaTest::files_ = nullptr;

TEST_P(BadMediaTest, EachFileEndsAsTheDamagedMediaRuleSays) {
  const Tool tool = GetParam();
  if (tool == Tool::kProduct && librivoxSamples().empty()) {
    GTEST_SKIP() << "needs the Debian en-US model and test data";
  }
  for (const BadMediaCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolSetup setup = ToolSetup::make(tool, scriptForRealMedia());
    const ToolRun r =
        setup.run({"transcribe", "--locale", "en-US", "--input", files_->path(c.file)});

    ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    ASSERT_GE(r.lines.size(), 2u) << r.run;
    const double duration = c.duration >= 0 ? c.duration : r.lines[1].value("duration", -1.0);
    EXPECT_GT(duration, c.duration >= 0 ? -1 : 0) << r.run;
    const json last =
        c.error ? errorRecord("transcription_failed", c.error) : emptyDoneRecord("en-US", duration);
    // The real recogniser may hear a word in the noise of a damaged frame:
    // its segments must then be what the done record repeats.
    std::vector<json> lines;
    for (const json& line : r.lines) {
      if (tool == Tool::kProduct && line.value("type", "") == "segment") continue;
      lines.push_back(line);
    }
    if (tool == Tool::kProduct && !c.error) {
      EXPECT_TRUE(doneRepeatsSegments(r.lines)) << r.run;
      lines.back()["text"] = "";
      lines.back()["segments"] = json::array();
    }
    EXPECT_TRUE(recordsMatch(
        lines, {preparingRecord("en-US"), transcribingRecord("en-US", duration), last}))
        << r.run;

    if (tool == Tool::kScripted && !c.error) {
      const std::optional<std::string> samples = r.callArg("analyzer.pcmSamples");
      ASSERT_TRUE(samples.has_value()) << r.run;
      EXPECT_GE(std::stoll(*samples), c.minSamples);
      EXPECT_LE(std::stoll(*samples), c.maxSamples);
    }
    if (tool == Tool::kProduct) {
      // Nothing to download: the store is not even created.
      EXPECT_EQ(setup.storeNames(), std::vector<std::string>{});
    }
  }
}

// The input changes under the running tool, right after it has measured
// the file (the transcribing record): cut short, replaced by text, removed,
// grown. Whatever the reader then sees, the run ends by itself with one
// final record that goes with its status, and the done record repeats the
// segments written.
TEST(ChangingInputTest, AFileChangedWhileReadEndsCleanly) {
  if (librivoxSamples().empty()) GTEST_SKIP() << "needs the Debian en-US model and test data";
  struct Change {
    const char* name;
    void (*apply)(const std::string& path);
  };
  const Change kChanges[] = {
      {"cut_to_1000_bytes", [](const std::string& p) { std::filesystem::resize_file(p, 1000); }},
      {"replaced_by_text", [](const std::string& p) { writeBytes(p, "not audio any more\n"); }},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }},
      {"grown_by_a_mebibyte",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary | std::ios::app) << pseudoRandomBytes(1 << 20, 3);
       }},
  };
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    const ToolSetup setup = ToolSetup::product();
    const std::string input = setup.dir().file("input.wav");
    makeToneWav(setup.dir(), "input.wav", 3);
    testing::ChildOptions base;
    base.onLine = [&](std::string_view line) {
      if (line.find("\"transcribing\"") != std::string_view::npos) change.apply(input);
    };
    const ToolRun r = setup.run({"transcribe", "--locale", "en-US", "--input", input}, base);
    ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    ASSERT_GE(r.lines.size(), 3u) << r.run;
    EXPECT_EQ(r.lines[0], preparingRecord("en-US")) << r.run;
    EXPECT_EQ(r.lines[1].value("stage", ""), "transcribing") << r.run;
    if (r.run.exitCode == 0) {
      EXPECT_TRUE(doneRepeatsSegments(r.lines)) << r.run;
    } else {
      EXPECT_TRUE(recordsMatch({r.lines.back()},
                               {errorRecord("transcription_failed", "re:本地转写失败：.+")}))
          << r.run;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, BadMediaTest, ::testing::Values(Tool::kScripted, Tool::kProduct),
                         [](const ::testing::TestParamInfo<Tool>& info) {
                           return info.param == Tool::kScripted ? "Scripted" : "Product";
                         });

}  // namespace
}  // namespace orvo::reliability
