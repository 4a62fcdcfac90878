/*
 * Runs the FFmpeg media reader from opening a file to its last sample, on audio that ffmpeg
 * encodes or the tests build byte by byte. A shared fixture class makes files on demand in one
 * temporary directory; a test asks need for them, opens them through reader_ or, to inject read
 * errors, through openAudioInput, and decodes to 16-bit mono. Since the audio is a 440 Hz tone,
 * sample count, sign changes and loudness are enough to judge the result. Later tests turn to
 * playlists, odd paths, special files, damage and absurd headers.
 */
#include "platform/linux/media/ffmpeg_media.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/media/ffmpeg_error.h"
#include "platform/linux/media/input_file.h"
#include "platform/linux/media/media_fixtures.h"
#include "support/scoped_temp_dir.h"

namespace orvo::media {
namespace {

using ::orvo::testing::ffmpegCommand;
using ::orvo::testing::FixtureCommand;
using ::orvo::testing::measurePcm;
using ::orvo::testing::PcmStats;
using ::orvo::testing::randomBytes;
using ::orvo::testing::readAllPcm;
using ::orvo::testing::readFileBytes;
using ::orvo::testing::ScopedTempDir;
using ::orvo::testing::sineS16;
using ::orvo::testing::wavBytes;
using ::orvo::testing::WavHeader;

// Must match the frequency written out in sine(). A tone crosses zero twice per cycle, so one
// second of it should give about 880 sign changes, whether sampled at 8000 or 48000 Hz.
constexpr double kToneHz = 440;
constexpr int kPcmRate = 16000;
// Long enough that opening a file, which analyses its first five seconds,
// leaves most of it unread.
constexpr double kLongSeconds = 20;

std::vector<std::string> sine(int rate, double seconds) {
  return {"-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=" + std::to_string(rate) +
              ":duration=" + std::to_string(seconds)};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A file that ffmpeg writes, and what reading it must give.
struct FormatCase {
  // Serves as the key for need() and as the output name; where no -f is given, ffmpeg picks the
  // container from its extension.
  const char* file;
  std::vector<std::string> encode;  // ffmpeg arguments before the output
  bool piped;                       // written to a pipe, so no sizes are known
  int sampleRate;
  double seconds;
  double tolerance;  // in seconds, for every length and count
  bool statesDuration;
};

const std::vector<FormatCase>& formatCases() {
  // PCM and FLAC lengths are held to 1 ms. Codecs that pad to whole frames or blocks get more
  // room: one AAC frame of 1024 samples at 44100 Hz already lasts about 23 ms.
  static const std::vector<FormatCase> cases = {
      {"s16_16k_mono.wav", concat(sine(16000, 1), {"-c:a", "pcm_s16le"}), false, 16000, 1.0, 0.001, true},
      {"s16_44k_stereo.wav", concat(sine(44100, 1), {"-ac", "2"}), false, 44100, 1.0, 0.001, true},
      {"f32_48k_6ch.wav", concat(sine(48000, 0.5), {"-ac", "6", "-c:a", "pcm_f32le"}), false, 48000, 0.5, 0.001, true},
      {"u8_8k.wav", concat(sine(8000, 1.5), {"-c:a", "pcm_u8"}), false, 8000, 1.5, 0.001, true},
      {"s24_22k.wav", concat(sine(22050, 1), {"-c:a", "pcm_s24le"}), false, 22050, 1.0, 0.001, true},
      {"s32_96k_stereo.wav", concat(sine(96000, 0.5), {"-ac", "2", "-c:a", "pcm_s32le"}), false, 96000, 0.5, 0.001, true},
      {"alaw_8k.wav", concat(sine(8000, 1), {"-c:a", "pcm_alaw"}), false, 8000, 1.0, 0.001, true},
      {"adpcm_22k.wav", concat(sine(22050, 1), {"-c:a", "adpcm_ima_wav"}), false, 22050, 1.0, 0.03, true},
      {"piped.wav", concat(sine(16000, 1), {"-f", "wav"}), true, 16000, 1.0, 0.001, true},
      {"stereo.flac", concat(sine(44100, 1), {"-ac", "2", "-c:a", "flac"}), false, 44100, 1.0, 0.001, true},
      {"piped.flac", concat(sine(44100, 1), {"-c:a", "flac", "-f", "flac"}), true, 44100, 1.0, 0.001, false},
      {"mono.mp3", concat(sine(44100, 1), {"-c:a", "libmp3lame", "-b:a", "64k"}), false, 44100, 1.0, 0.06, true},
      {"stereo.m4a", concat(sine(48000, 1), {"-ac", "2", "-c:a", "aac"}), false, 48000, 1.0, 0.06, true},
      {"adts.aac", concat(sine(44100, 1), {"-c:a", "aac", "-f", "adts"}), false, 44100, 1.0, 0.08, true},
      {"stereo.ogg", concat(sine(44100, 1), {"-ac", "2", "-c:a", "libvorbis"}), false, 44100, 1.0, 0.06, true},
      {"opus.webm", concat(sine(48000, 1), {"-c:a", "libopus"}), false, 48000, 1.0, 0.06, true},
      {"piped.webm", concat(sine(48000, 1), {"-c:a", "libopus", "-f", "webm"}), true, 48000, 1.0, 0.06, false},
      {"mp2.ts", concat(sine(44100, 1), {"-c:a", "mp2", "-f", "mpegts"}), false, 44100, 1.0, 0.06, true},
      {"video_with_audio.mp4",
       concat(concat({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1"}, sine(44100, 1)),
              {"-c:v", "mpeg4", "-c:a", "aac", "-shortest"}),
       false, 44100, 1.0, 0.1, true},
  };
  return cases;
}

// Further fixtures written by ffmpeg: without audio, or for particular
// tests. Arguments ending in "pipe:1" write to a pipe.
const std::vector<std::pair<const char*, std::vector<std::string>>>& otherFixtures() {
  // "-t 0" stops ffmpeg before the first frame, so no_frames_ffmpeg.wav is a header with no audio.
  // The long files all run at 8000 Hz, which keeps twenty seconds small.
  static const std::vector<std::pair<const char*, std::vector<std::string>>> fixtures = {
      {"video_only.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4"}},
      {"image.png", {"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1"}},
      {"two_seconds.wav", concat(sine(16000, 2), {"-c:a", "pcm_s16le"})},
      {"no_frames_ffmpeg.wav", concat(sine(16000, 1), {"-t", "0", "-c:a", "pcm_s16le"})},
      {"long_8k.wav", concat(sine(8000, kLongSeconds), {"-c:a", "pcm_s16le"})},
      {"long_8k.flac", concat(sine(8000, kLongSeconds), {"-c:a", "flac"})},
      {"long_8k.mp3", concat(sine(8000, kLongSeconds), {"-c:a", "libmp3lame", "-b:a", "32k"})},
      {"long_8k.ogg", concat(sine(8000, kLongSeconds), {"-c:a", "libvorbis"})},
      {"long_8k_piped.flac", concat(sine(8000, kLongSeconds), {"-c:a", "flac", "-f", "flac", "pipe:1"})},
  };
  return fixtures;
}

// Every fixture is written on first use, by one ffmpeg run each, the runs a
// test needs all at once; the directory lives as long as the test program.
class FfmpegMediaTest : public ::testing::Test {
 protected:
  // The directory is shared by the whole suite, so a file one test writes stays for the others;
  // names must therefore not collide with fixtures or between tests.
  static void SetUpTestSuite() { dir_ = new ScopedTempDir(); }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    made_.clear();
  }

  // Makes the named ffmpeg fixtures that do not exist yet. Call it with
  // ASSERT_TRUE.
  static ::testing::AssertionResult need(const std::vector<std::string>& names) {
    std::vector<FixtureCommand> commands;
    for (const std::string& name : names) {
      if (made_.count(name) != 0) continue;
      const FixtureCommand* command = nullptr;
      for (const FormatCase& c : formatCases()) {
        // The pointer stays valid while further commands are looked up, because commandFor returns
        // references into a std::map, whose elements do not move on insertion.
        if (name == c.file) command = &commandFor(c.file, c.encode, c.piped);
      }
      for (const auto& [file, encode] : otherFixtures()) {
        // The trailing "pipe:1" is only a marker here; it is cut off because commandFor adds its
        // own when piped is true. Without that, ffmpeg would be given the output twice.
        if (name == file && encode.back() == "pipe:1") {
          command = &commandFor(file, {encode.begin(), encode.end() - 1}, true);
        } else if (name == file) {
          command = &commandFor(file, encode, false);
        }
      }
      if (command == nullptr) return ::testing::AssertionFailure() << "no fixture " << name;
      commands.push_back(*command);
      made_.insert(name);
    }
    const std::string failures = testing::runFixtureCommands(commands, dir_->path());
    if (!failures.empty()) return ::testing::AssertionFailure() << failures;
    return ::testing::AssertionSuccess();
  }

  static std::vector<std::string> allFormatFiles() {
    std::vector<std::string> names;
    for (const FormatCase& c : formatCases()) names.push_back(c.file);
    return names;
  }

  static std::string path(std::string_view name) { return dir_->file(name); }
  static std::string bytesOf(std::string_view name) { return readFileBytes(path(name)); }
  static std::string write(std::string_view name, std::string_view content) {
    return dir_->writeFile(name, content);
  }

  // Decodes all of `audio` at kPcmRate.
  static StatusOr<std::vector<std::int16_t>> decode(AudioFile& audio, std::size_t chunk = 4096) {
    auto pcm = audio.openPcm(kPcmRate);
    if (!pcm.ok()) return pcm.status();
    return readAllPcm(*pcm.value(), chunk);
  }

  // Googletest builds a new fixture object for each test, so this reader is fresh every time,
  // while the static directory and made_ carry over.
  std::unique_ptr<MediaReader> reader_ = makeFfmpegMediaReader();

  static ScopedTempDir* dir_;

 private:
  // Builds a fixture's command once and keeps it. The cache is keyed by file name alone, so a name
  // must not stand for two different encodings.
  static const FixtureCommand& commandFor(const char* file, const std::vector<std::string>& encode,
                                          bool piped) {
    static std::map<std::string, FixtureCommand> commands;
    auto [it, inserted] = commands.try_emplace(file);
    if (inserted) {
      // With "pipe:1" ffmpeg writes to standard output and cannot seek back to fill in sizes; the
      // path then goes to ffmpegCommand as a separate argument. Otherwise the path is ffmpeg's own
      // last argument.
      it->second = piped ? ffmpegCommand(concat(encode, {"pipe:1"}), dir_->file(file))
                         : ffmpegCommand(concat(encode, {dir_->file(file)}));
    }
    return it->second;
  }

  static std::set<std::string> made_;
};

ScopedTempDir* FfmpegMediaTest::dir_ = nullptr;
std::set<std::string> FfmpegMediaTest::made_;

bool startsWith(const std::string& text, std::string_view prefix) {
  // compare clips the range to the text's length, so a text shorter than the prefix is simply
  // unequal and needs no check of its own.
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(FfmpegMediaTest, ReadsEveryFormatAsMonoAtTheRequestedRate) {
  ASSERT_TRUE(need(allFormatFiles()));
  for (const FormatCase& c : formatCases()) {
    SCOPED_TRACE(c.file);
    // The answer has three forms: nullopt when the file cannot be read, NaN when it is readable
    // but states no length, and seconds otherwise.
    const std::optional<double> stated = reader_->containerDuration(path(c.file));
    ASSERT_TRUE(stated.has_value());
    if (c.statesDuration) {
      EXPECT_NEAR(*stated, c.seconds, c.tolerance);
    } else {
      EXPECT_TRUE(std::isnan(*stated)) << *stated;
    }

    auto audio = reader_->openAudioFile(path(c.file));
    ASSERT_TRUE(audio.ok()) << audio.status().description();
    EXPECT_EQ(audio.value()->sampleRate(), c.sampleRate);
    // length() counts frames at the file's own rate, not at kPcmRate, so it is divided by the
    // file's rate. For piped.flac and piped.webm it has to be found by counting.
    EXPECT_NEAR(static_cast<double>(audio.value()->length()) / c.sampleRate, c.seconds, c.tolerance);

    auto pcm = decode(*audio.value());
    ASSERT_TRUE(pcm.ok()) << pcm.status().description();
    const PcmStats stats = measurePcm(pcm.value());
    // The tolerance is turned into samples, plus one for rounding: 16000 give or take 17 for a
    // one-second WAV, and give or take 961 for the MP3.
    EXPECT_NEAR(static_cast<double>(stats.samples), kPcmRate * c.seconds, kPcmRate * c.tolerance + 1);
    // A wrong input rate or channel handling shifts the tone's pitch.
    EXPECT_NEAR(stats.signChanges, 2 * kToneHz * c.seconds, 2 * kToneHz * c.tolerance + 4);
    EXPECT_GT(stats.rms, 250);
  }
}

TEST_F(FfmpegMediaTest, ResamplesToEachRequestedRate) {
  ASSERT_TRUE(need({"s16_44k_stereo.wav"}));
  auto audio = reader_->openAudioFile(path("s16_44k_stereo.wav"));
  ASSERT_TRUE(audio.ok()) << audio.status().description();
  // One AudioFile supplies six readers, each with its own target rate; 44100 is the file's own
  // rate, so the case without a rate change is covered too.
  for (int rate : {8000, 11025, 16000, 22050, 44100, 48000}) {
    SCOPED_TRACE(rate);
    auto pcm = audio.value()->openPcm(rate);
    ASSERT_TRUE(pcm.ok()) << pcm.status().description();
    auto samples = readAllPcm(*pcm.value());
    ASSERT_TRUE(samples.ok()) << samples.status().description();
    const PcmStats stats = measurePcm(samples.value());
    // One second of tone gives as many samples as the rate, but still 880 sign changes. If samples
    // were relabelled instead of resampled, the two checks could not both hold.
    EXPECT_NEAR(static_cast<double>(stats.samples), rate, 2);
    EXPECT_NEAR(stats.signChanges, 2 * kToneHz, 2);
    EXPECT_GT(stats.rms, 2000);
  }
}

TEST_F(FfmpegMediaTest, RefusesImplausibleTargetRates) {
  ASSERT_TRUE(need({"s16_16k_mono.wav"}));
  auto audio = reader_->openAudioFile(path("s16_16k_mono.wav"));
  ASSERT_TRUE(audio.ok()) << audio.status().description();
  for (int rate : {0, -16000, 2'000'000'000}) {
    auto pcm = audio.value()->openPcm(rate);
    EXPECT_FALSE(pcm.ok()) << rate;
    EXPECT_TRUE(startsWith(pcm.status().description(), kConvertFailed))
        << rate << ": " << pcm.status().description();
  }
}

TEST_F(FfmpegMediaTest, EveryReaderStartsAtTheBeginningWhateverTheChunkSize) {
  ASSERT_TRUE(need({"stereo.flac", "piped.webm", "mono.mp3"}));
  for (const char* file : {"stereo.flac", "piped.webm", "mono.mp3"}) {
    SCOPED_TRACE(file);
    auto audio = reader_->openAudioFile(path(file));
    ASSERT_TRUE(audio.ok()) << audio.status().description();
    auto whole = decode(*audio.value(), 4096);
    ASSERT_TRUE(whole.ok()) << whole.status().description();
    ASSERT_FALSE(whole.value().empty());
    // Counting frames (piped.webm states no length) must not disturb the
    // readers that follow.
    EXPECT_GT(audio.value()->length(), 0);
    // One sample at a time shows what is lost between reads, 333 lines up with no common frame
    // size, and 100000 is more than the whole second holds, about 16000 samples.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{333}, std::size_t{100000}}) {
      auto again = decode(*audio.value(), chunk);
      ASSERT_TRUE(again.ok()) << chunk << ": " << again.status().description();
      EXPECT_EQ(again.value(), whole.value()) << "chunk " << chunk;
    }
  }
}

TEST_F(FfmpegMediaTest, ReaderWorksOnAnotherThread) {
  ASSERT_TRUE(need({"stereo.m4a"}));
  auto audio = reader_->openAudioFile(path("stereo.m4a"));
  ASSERT_TRUE(audio.ok()) << audio.status().description();
  auto here = decode(*audio.value());
  ASSERT_TRUE(here.ok()) << here.status().description();

  auto pcm = audio.value()->openPcm(kPcmRate);
  ASSERT_TRUE(pcm.ok()) << pcm.status().description();
  StatusOr<std::vector<std::int16_t>> there = Status::Error("not run");
  std::thread worker([&] { there = readAllPcm(*pcm.value()); });
  worker.join();
  ASSERT_TRUE(there.ok()) << there.status().description();
  EXPECT_EQ(there.value(), here.value());
}

TEST_F(FfmpegMediaTest, FilesWithoutFramesOpenAndReadNothing) {
  ASSERT_TRUE(need({"no_frames_ffmpeg.wav"}));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no_frames.wav", wavBytes(WavHeader{}, "")},
      {"no_frames_ffmpeg.wav", bytesOf("no_frames_ffmpeg.wav")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy_ prefix keeps this write from replacing the fixture no_frames_ffmpeg.wav under its
    // own name.
    const std::string file = write(std::string("copy_") + c.name, c.bytes);
    const std::optional<double> stated = reader_->containerDuration(file);
    ASSERT_TRUE(stated.has_value());
    // Written as "not above zero" so that both 0 and NaN pass, as a comparison with NaN is false.
    EXPECT_FALSE(*stated > 0) << *stated;
    auto audio = reader_->openAudioFile(file);
    ASSERT_TRUE(audio.ok()) << audio.status().description();
    EXPECT_EQ(audio.value()->sampleRate(), 16000);
    EXPECT_EQ(audio.value()->length(), 0);
    auto pcm = audio.value()->openPcm(kPcmRate);
    ASSERT_TRUE(pcm.ok()) << pcm.status().description();
    std::int16_t buffer[64];
    for (int i = 0; i < 2; ++i) {
      auto got = pcm.value()->read(buffer, 64);
      ASSERT_TRUE(got.ok()) << got.status().description();
      EXPECT_EQ(got.value(), 0u);
    }
  }
}

TEST_F(FfmpegMediaTest, MixesDownChannelsWithoutANamedLayout) {
  const std::string file =
      write("twelve_channels.wav", wavBytes(WavHeader{.channels = 12}, sineS16(16000, 12, 0.5, kToneHz)));
  auto audio = reader_->openAudioFile(file);
  ASSERT_TRUE(audio.ok()) << audio.status().description();
  auto pcm = decode(*audio.value());
  ASSERT_TRUE(pcm.ok()) << pcm.status().description();
  const PcmStats stats = measurePcm(pcm.value());
  // Half a second at 16000 Hz is 8000 samples of mono; unmixed channels would give 96000. The sign
  // changes are twice 440 times 0.5, which is 440, hence kToneHz without a factor.
  EXPECT_NEAR(static_cast<double>(stats.samples), 8000, 1);
  EXPECT_NEAR(stats.signChanges, kToneHz, 2);
  EXPECT_GT(stats.rms, 2000);
}

TEST_F(FfmpegMediaTest, FilesWithoutAudioFailToOpen) {
  ASSERT_TRUE(need({"s16_16k_mono.wav", "stereo.m4a", "video_only.mp4", "image.png"}));
  const std::string text = [] {
    std::string t;
    for (int i = 0; i < 50; ++i) t += "这不是音频，只是一些文字。 Just some text.\n";
    return t;
  }();
  const std::string wav = bytesOf("s16_16k_mono.wav");
  const std::string m4a = bytesOf("stereo.m4a");
  // The first twenty bytes of a WAV end after the fmt chunk's own header, so the format is never
  // stated. ffmpeg writes the m4a index at the end by default, so half the file lacks it. The last
  // two open as containers but hold no audio, which earns the other message.
  const struct {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: the fixture of that name
    std::string_view expected;
  } cases[] = {
      {"notes.txt", text, kCannotRead},
      {"text_named.wav", text, kCannotRead},
      {"empty.wav", "", kCannotRead},
      {"header_only.wav", wav.substr(0, 20), kCannotRead},
      {"cut_before_index.m4a", m4a.substr(0, m4a.size() / 2), kCannotRead},
      {"video_only.mp4", std::nullopt, kNoAudioStream},
      {"image.png", std::nullopt, kNoAudioStream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An engaged but empty string, as for empty.wav, is still written out; only nullopt falls back
    // to the fixture.
    const std::string file = c.bytes ? write(c.name, *c.bytes) : path(c.name);
    auto audio = reader_->openAudioFile(file);
    ASSERT_FALSE(audio.ok());
    EXPECT_TRUE(startsWith(audio.status().description(), c.expected))
        << audio.status().description();
  }
}

TEST_F(FfmpegMediaTest, DescriptionsNameTheReason) {
  ASSERT_TRUE(need({"video_only.mp4"}));
  auto missing = reader_->openAudioFile(path("missing.wav"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().description(), "无法读取音频文件（No such file or directory）");
  EXPECT_FALSE(reader_->containerDuration(path("missing.wav")).has_value());

  auto garbage = reader_->openAudioFile(write("garbage.txt", std::string(4000, 'x')));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.status().description(),
            "无法读取音频文件（Invalid data found when processing input）");

  auto silent = reader_->openAudioFile(path("video_only.mp4"));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.status().description(), "文件中没有可解码的音频流");
}

// Makes `dir` the working directory for the scope.
class ScopedWorkingDirectory final {
 public:
  // saved_ is set in the initializer list, before the body changes the directory; the other way
  // round the destructor would return to the wrong place.
  explicit ScopedWorkingDirectory(const std::string& dir)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // The working directory belongs to the whole process, so it must be put back even when an ASSERT
  // leaves the test early, which a destructor guarantees.
  ~ScopedWorkingDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST_F(FfmpegMediaTest, PlaylistsAreNotFollowed) {
  ASSERT_TRUE(need({"two_seconds.wav"}));
  // Each names a real audio file; reading through would give that file's
  // two seconds. FFmpeg resolves relative names against the working
  // directory here, since it never learns the playlist's own path.
  ScopedWorkingDirectory inFixtures(dir_->path());
  // The contents decide, not the extension: list_named.wav is a playlist under an audio name.
  // session.sdp differs in naming a network stream instead of a file.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"list.ffconcat", "ffconcat version 1.0\nfile 'two_seconds.wav'\nfile 'two_seconds.wav'\n"},
      {"list_named.wav", "ffconcat version 1.0\nfile 'two_seconds.wav'\n"},
      {"list.m3u8",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n"
       "two_seconds.wav\n#EXT-X-ENDLIST\n"},
      {"absolute.m3u8",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" +
           path("two_seconds.wav") + "\n#EXT-X-ENDLIST\n"},
      {"list.mpd",
       "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
       "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" "
       "type=\"static\" mediaPresentationDuration=\"PT2S\"><Period><AdaptationSet>"
       "<Representation id=\"a\" bandwidth=\"256000\"><BaseURL>two_seconds.wav</BaseURL>"
       "</Representation></AdaptationSet></Period></MPD>\n"},
      {"session.sdp",
       "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\n"
       "m=audio 5004 RTP/AVP 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write(c.name, c.content);
    EXPECT_FALSE(reader_->containerDuration(file).has_value());
    auto audio = reader_->openAudioFile(file);
    ASSERT_FALSE(audio.ok());
    EXPECT_TRUE(startsWith(audio.status().description(),
                           std::string(kCannotRead) + "（不支持引用其他文件的格式："))
        << audio.status().description();
  }
}

TEST_F(FfmpegMediaTest, PathsAreReadAsFilesNeverAsUrls) {
  ASSERT_TRUE(need({"two_seconds.wav", "s16_16k_mono.wav"}));
  // Each name holds one second; the files it would name as a URL hold two.
  std::filesystem::copy_file(path("two_seconds.wav"), path("a.wav"));
  std::filesystem::copy_file(path("two_seconds.wav"), path("b.wav"));
  const std::string oneSecond = bytesOf("s16_16k_mono.wav");
  // To FFmpeg, pipe:0 means standard input, concat: joins files and subfile reads part of one. The
  // leading dash looks like an option, and the last name mixes quotes, a newline and non-ASCII
  // letters.
  for (const char* name : {"pipe:0", "concat:a.wav|b.wav", "file:b.wav",
                           "subfile,,start,0,end,0,,:b.wav", "-leading-dash.wav",
                           "spaces 'quotes' \"double\"\nnewline 音频.wav"}) {
    SCOPED_TRACE(name);
    const std::string file = write(name, oneSecond);
    const std::optional<double> stated = reader_->containerDuration(file);
    ASSERT_TRUE(stated.has_value());
    // 16000 frames at 16000 Hz are exactly 1.0 seconds, so no tolerance is needed; a name taken as
    // concat: or file: would show up as longer audio.
    EXPECT_DOUBLE_EQ(*stated, 1.0);
    auto audio = reader_->openAudioFile(file);
    ASSERT_TRUE(audio.ok()) << audio.status().description();
    EXPECT_EQ(audio.value()->length(), 16000);
  }
}

TEST_F(FfmpegMediaTest, SymbolicLinksAreFollowed) {
  ASSERT_TRUE(need({"stereo.flac"}));
  std::filesystem::create_symlink(path("stereo.flac"), path("link.flac"));
  auto audio = reader_->openAudioFile(path("link.flac"));
  ASSERT_TRUE(audio.ok()) << audio.status().description();
  EXPECT_EQ(audio.value()->length(), 44100);

  std::filesystem::create_symlink(path("nothing-here"), path("dangling"));
  // Creating a link does not check its target, so loop-a can point to loop-b before that exists.
  // The pair never resolves, and the system gives up with ELOOP.
  std::filesystem::create_symlink(path("loop-b"), path("loop-a"));
  std::filesystem::create_symlink(path("loop-a"), path("loop-b"));
  const struct {
    const char* name;
    const char* description;
  } cases[] = {
      {"dangling", "无法读取音频文件（No such file or directory）"},
      {"loop-a", "无法读取音频文件（Too many levels of symbolic links）"},
  };
  for (const auto& c : cases) {
    auto broken = reader_->openAudioFile(path(c.name));
    ASSERT_FALSE(broken.ok()) << c.name;
    EXPECT_EQ(broken.status().description(), c.description) << c.name;
    EXPECT_FALSE(reader_->containerDuration(path(c.name)).has_value()) << c.name;
  }
}

TEST_F(FfmpegMediaTest, NonRegularFilesFailAtOnce) {
  const std::string dir = path("a_directory.wav");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
  // A FIFO without a writer: opening it for reading the usual way, or
  // reading it, would block forever.
  const std::string fifo = path("fifo.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  std::filesystem::create_symlink(fifo, path("link_to_fifo.wav"));
  const std::string socketPath = path("socket.wav");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array that must also hold the terminating zero, hence less-than here and
  // one extra byte in the copy. A long temporary directory fails the test at this point instead of
  // overrunning the array.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(sock, 1), 0);

  // The link is described by what it points to. /dev/zero never ends, so a reader that tried to
  // take in all of it would not finish.
  const struct {
    std::string path;
    const char* kind;
  } cases[] = {
      {dir, "目录"},
      {fifo, "命名管道"},
      {path("link_to_fifo.wav"), "命名管道"},
      {socketPath, "套接字"},
      {"/dev/null", "设备文件"},
      {"/dev/zero", "设备文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(reader_->containerDuration(c.path).has_value());
    auto audio = reader_->openAudioFile(c.path);
    ASSERT_FALSE(audio.ok());
    EXPECT_EQ(audio.status().description(),
              std::string("无法读取音频文件（不是普通文件，而是") + c.kind + "）");
  }
  ::close(sock);
}

TEST_F(FfmpegMediaTest, UnreadableFilesGiveTheReason) {
  ASSERT_TRUE(need({"s16_16k_mono.wav"}));
  // A regular file whose reads fail with EIO.
  auto audio = reader_->openAudioFile("/proc/self/mem");
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.status().description(), "无法读取音频文件（Input/output error）");
  EXPECT_FALSE(reader_->containerDuration("/proc/self/mem").has_value());

  const std::string file = path("s16_16k_mono.wav");
  // A mode of 0 keeps out the owner but not root, so this shorter way works only for an ordinary
  // user.
  if (::geteuid() != 0) {
    const std::string locked = write("locked.wav", bytesOf("s16_16k_mono.wav"));
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    auto denied = reader_->openAudioFile(locked);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.status().description(), "无法读取音频文件（Permission denied）");
    return;
  }
  // Root reads everything; an unprivileged child cannot reach the file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Dropping root is permanent for a process, so it is done in a child and the test program keeps
  // its rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string description = "setuid failed";
    // The group goes first: once the user ID is no longer root, the process may not change its
    // group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto denied = makeFfmpegMediaReader()->openAudioFile(file);
      description = denied.ok() ? "opened" : denied.status().description();
    }
    // The result travels through the pipe, since a failed expectation in the child would be
    // recorded only in the child's copy of the test state.
    const ssize_t ignored = ::write(fds[1], description.data(), description.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string description;
  char buffer[256];
  // The read returns 0 once every write end is closed. That is why the parent closes its own copy
  // first; otherwise it would wait here forever after the child exits.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) description.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(description, "无法读取音频文件（Permission denied）");
}

// Overwrites bytes [from, to) (fractions of the size) with noise.
std::string damaged(std::string bytes, double from, double to) {
  // With 1000 bytes, 0.6 and 0.7 select bytes 600 to 699. The noise has the same length, so the
  // file keeps its size and later offsets stay right.
  const auto begin = static_cast<std::size_t>(bytes.size() * from);
  const auto end = static_cast<std::size_t>(bytes.size() * to);
  const std::string noise = randomBytes(end - begin, 7);
  bytes.replace(begin, end - begin, noise);
  return bytes;
}

TEST_F(FfmpegMediaTest, DamagedPacketsAreSkipped) {
  ASSERT_TRUE(need({"mono.mp3", "stereo.flac", "adts.aac", "stereo.m4a", "mp2.ts", "long_8k.ogg"}));
  const struct {
    const char* file;
    double seconds;
  } cases[] = {
      {"mono.mp3", 1},   {"stereo.flac", 1}, {"adts.aac", 1},
      {"stereo.m4a", 1}, {"mp2.ts", 1},      {"long_8k.ogg", kLongSeconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string copy =
        write(std::string("damaged_") + c.file, damaged(bytesOf(c.file), 0.6, 0.7));
    // Opening must succeed, as the damage lies between 60% and 70% of the file, clear of the
    // headers at the start and of the index that ends the m4a.
    auto audio = reader_->openAudioFile(copy);
    ASSERT_TRUE(audio.ok()) << audio.status().description();
    auto pcm = decode(*audio.value());
    ASSERT_TRUE(pcm.ok()) << pcm.status().description();
    // The audio after the damage is still there.
    const PcmStats stats = measurePcm(pcm.value());
    // For one second the bounds are 12000 and 17600 samples. A reader that gave up at the first
    // bad packet would stop near 9600. The sign changes must exceed 616, so a gap filled with
    // silence does not count as recovered audio.
    EXPECT_GT(stats.samples, kPcmRate * c.seconds * 0.75);
    EXPECT_LT(stats.samples, kPcmRate * c.seconds * 1.1);
    EXPECT_GT(stats.signChanges, 2 * kToneHz * c.seconds * 0.7);
  }
}

TEST_F(FfmpegMediaTest, TruncatedFilesReadWhatIsThere) {
  ASSERT_TRUE(need({"s16_44k_stereo.wav", "mono.mp3", "adts.aac"}));
  const struct {
    const char* file;
    std::size_t keepBytes;  // 0: half the file
    double seconds;         // how much audio is left
    double statedSeconds;   // what length() gives
    double tolerance;
  } cases[] = {
      // The header claims a second of data, which the file size belies.
      {"s16_44k_stereo.wav", 44 + 44100 * 2, 0.5, 0.5, 0.01},
      // The stream's header states its frame count; length() believes it.
      {"mono.mp3", 0, 0.5, 1.0, 0.1},
      {"adts.aac", 0, 0.5, 0.5, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes = bytesOf(c.file);
    // For the WAV, 44 header bytes and 88200 data bytes remain; a stereo frame of 16-bit samples
    // takes 4 bytes, so that is about 22050 frames, half a second at 44100 Hz.
    bytes.resize(c.keepBytes != 0 ? c.keepBytes : bytes.size() / 2);
    const std::string copy = write(std::string("truncated_") + c.file, bytes);
    auto audio = reader_->openAudioFile(copy);
    ASSERT_TRUE(audio.ok()) << audio.status().description();
    EXPECT_NEAR(audio.value()->length() / audio.value()->sampleRate(), c.statedSeconds, c.tolerance);
    auto pcm = decode(*audio.value());
    ASSERT_TRUE(pcm.ok()) << pcm.status().description();
    // For the MP3 this differs from length() above: it states a second while only half can be
    // decoded, so length() is no promise of how much read will give.
    EXPECT_NEAR(static_cast<double>(pcm.value().size()), kPcmRate * c.seconds, kPcmRate * c.tolerance);
  }
  // A WAV header that claims more data than the file holds is not believed.
  const std::string wav = path("truncated_s16_44k_stereo.wav");
  ASSERT_TRUE(reader_->containerDuration(wav).has_value());
  EXPECT_NEAR(*reader_->containerDuration(wav), 0.5, 0.01);
  auto audio = reader_->openAudioFile(wav);
  ASSERT_TRUE(audio.ok()) << audio.status().description();
  EXPECT_NEAR(audio.value()->length(), 22050, 441);
}

TEST_F(FfmpegMediaTest, AbsurdHeadersAreRefusedOrReadWithinBounds) {
  const std::string tone = sineS16(16000, 1, 0.25, kToneHz);
  // Each header departs from the WavHeader defaults only in the fields named. A hundred channels
  // must be refused, whereas twelve are mixed down in an earlier test, so the limit lies in
  // between. The two oversized data sizes must give just the 4000 samples present.
  const struct {
    const char* name;
    std::string bytes;
    double seconds;  // audio read at kPcmRate; negative: opening fails
  } cases[] = {
      {"huge_data_size.wav", wavBytes(WavHeader{.dataSize = 0x7ffffff0}, tone), 0.25},
      {"max_data_size.wav", wavBytes(WavHeader{.dataSize = 0xffffffff}, tone), 0.25},
      {"many_channels.wav", wavBytes(WavHeader{.channels = 65535, .blockAlign = 2}, tone), -1},
      {"hundred_channels.wav", wavBytes(WavHeader{.channels = 100}, sineS16(16000, 100, 0.1, kToneHz)), -1},
      {"huge_rate.wav", wavBytes(WavHeader{.sampleRate = 2'000'000'000}, tone), -1},
      {"negative_rate.wav", wavBytes(WavHeader{.sampleRate = 0xffffffff}, tone), -1},
      {"zero_rate.wav", wavBytes(WavHeader{.sampleRate = 0}, tone), -1},
      {"zero_channels.wav", wavBytes(WavHeader{.channels = 0}, tone), -1},
      {"zero_bits.wav", wavBytes(WavHeader{.bitsPerSample = 0, .blockAlign = 2}, tone), -1},
      {"unknown_codec.wav", wavBytes(WavHeader{.formatTag = 0x7777}, tone), -1},
      {"random.bin", randomBytes(64 * 1024, 1), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write(c.name, c.bytes);
    reader_->containerDuration(file);  // must merely survive
    auto audio = reader_->openAudioFile(file);
    if (c.seconds < 0) {
      ASSERT_FALSE(audio.ok());
      EXPECT_TRUE(startsWith(audio.status().description(), kCannotRead) ||
                  startsWith(audio.status().description(), kNoAudioStream))
          << audio.status().description();
      continue;
    }
    ASSERT_TRUE(audio.ok()) << audio.status().description();
    EXPECT_NEAR(static_cast<double>(audio.value()->length()), 16000 * c.seconds, 16);
    auto pcm = decode(*audio.value());
    ASSERT_TRUE(pcm.ok()) << pcm.status().description();
    EXPECT_NEAR(static_cast<double>(pcm.value().size()), kPcmRate * c.seconds, 2);
  }
}

// Serves a file's bytes with a bad region: reads of bytes from `from` to
// `from + 1024` fail with EIO, like a damaged disk block.
class FailingInput final : public InputFile {
 public:
  // The members are initialised in the order they are declared, so failFrom_ takes the size before
  // bytes is moved away. Swapping the two declarations would compute it from a moved-from string.
  FailingInput(std::string bytes, double from)
      : failFrom_(static_cast<std::int64_t>(bytes.size() * from)),
        bytes_(makeMemoryInputFile(std::move(bytes))) {}

  // With failFrom_ at 1000, a read of 200 bytes at 900 overlaps the bad region and is cut to the
  // 100 good bytes; the next, at 1000, returns -EIO. Reads from 2024 on work again.
  std::int64_t readAt(std::int64_t offset, std::uint8_t* buf, std::size_t size) override {
    const std::int64_t end = offset + static_cast<std::int64_t>(size);
    if (offset < failFrom_ + 1024 && end > failFrom_) {
      if (offset >= failFrom_) return -EIO;
      size = static_cast<std::size_t>(failFrom_ - offset);
    }
    return bytes_->readAt(offset, buf, size);
  }
  // The full size is reported, so the bad region looks like data that ought to be there and not
  // like the end.
  std::int64_t size() override { return bytes_->size(); }

 private:
  std::int64_t failFrom_;
  std::shared_ptr<InputFile> bytes_;
};

TEST_F(FfmpegMediaTest, ReadErrorsFailTheRead) {
  ASSERT_TRUE(need({"long_8k.wav", "long_8k.flac", "long_8k.mp3", "stereo.flac"}));
  for (const char* file : {"long_8k.wav", "long_8k.flac", "long_8k.mp3"}) {
    SCOPED_TRACE(file);
    const std::string bytes = bytesOf(file);
    // openAudioInput takes the InputFile directly, which lets the test fake a disk fault. The
    // fault sits at 80%, about 16 s in, well past the five seconds that opening analyses.
    auto audio = openAudioInput(std::make_shared<FailingInput>(bytes, 0.8));
    ASSERT_TRUE(audio.ok()) << audio.status().description();
    auto pcm = audio.value()->openPcm(kPcmRate);
    ASSERT_TRUE(pcm.ok()) << pcm.status().description();
    std::vector<std::int16_t> buffer(1024);
    std::size_t total = 0;
    StatusOr<std::size_t> got = std::size_t{0};
    // The loop ends on an error or on a read of zero. The check after it tells the two apart,
    // since a fault taken for the end of the file would quietly shorten the audio.
    while ((got = pcm.value()->read(buffer.data(), buffer.size())).ok() && got.value() > 0) {
      total += got.value();
    }
    ASSERT_FALSE(got.ok()) << "read to an end after " << total << " samples";
    EXPECT_EQ(got.status().description(), "无法读取音频文件（Input/output error）");
    // It stopped at the bad block, not before.
    EXPECT_GT(total, kPcmRate * kLongSeconds * 0.6);
    // Of 320000 samples about 256000 precede the fault; the accepted range is 192000 to 288000, as
    // compressed bytes and read-ahead do not map exactly to time.
    EXPECT_LT(total, kPcmRate * kLongSeconds * 0.9);
    // The failure stays.
    EXPECT_FALSE(pcm.value()->read(buffer.data(), buffer.size()).ok());
  }

  // With the fault at byte 0 the headers cannot be read, so the error comes from opening, not from
  // a later read.
  auto unreadable = openAudioInput(std::make_shared<FailingInput>(bytesOf("stereo.flac"), 0));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.status().description(), "无法读取音频文件（Input/output error）");
  EXPECT_FALSE(probeContainerDuration(std::make_shared<FailingInput>(bytesOf("stereo.flac"), 0)));
}

TEST_F(FfmpegMediaTest, CountingFramesStopsAtAReadError) {
  ASSERT_TRUE(need({"long_8k_piped.flac"}));
  // The piped FLAC states no length, so length() decodes; a read error ends
  // the count with what was decoded, and never fails.
  const std::string bytes = bytesOf("long_8k_piped.flac");
  auto audio = openAudioInput(std::make_shared<FailingInput>(bytes, 0.8));
  ASSERT_TRUE(audio.ok()) << audio.status().description();
  // length() counts at the file's 8000 Hz, so the whole would be 160000 frames; a count cut off
  // near 80% must fall between 96000 and 144000.
  EXPECT_GT(audio.value()->length(), 8000 * kLongSeconds * 0.6);
  EXPECT_LT(audio.value()->length(), 8000 * kLongSeconds * 0.9);
}

TEST_F(FfmpegMediaTest, BadInputLeavesStandardErrorEmpty) {
  ASSERT_TRUE(need({"mono.mp3", "stereo.m4a"}));
  const std::string capture = path("stderr.txt");
  // The descriptor itself is redirected, so output from the C libraries is caught as well as that
  // from C++ streams. The saved copy is needed to restore it.
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  {
    // A new reader is made after the redirection, so anything printed while setting it up is
    // caught too. This block has no ASSERT: leaving early would keep standard error redirected.
    auto reader = makeFfmpegMediaReader();
    const std::string files[] = {
        write("noisy_random.mp3", randomBytes(32 * 1024, 3)),
        write("noisy_damaged.mp3", damaged(bytesOf("mono.mp3"), 0.2, 0.8)),
        write("noisy_damaged.m4a", damaged(bytesOf("stereo.m4a"), 0.3, 0.7)),
        write("noisy_cut.m4a", bytesOf("stereo.m4a").substr(0, 2000)),
        write("noisy_list.m3u8", "#EXTM3U\n#EXTINF:2.0,\ntwo_seconds.wav\n"),
    };
    for (const std::string& file : files) {
      reader->containerDuration(file);
      auto audio = reader->openAudioFile(file);
      // Whether a file opens does not matter here, only that nothing is printed. Those that do
      // open are also counted and decoded, because a decoder could complain as late as that.
      if (!audio.ok()) continue;
      audio.value()->length();
      (void)decode(*audio.value());
    }
  }
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(readFileBytes(capture), "");
}

}  // namespace
}  // namespace orvo::media
