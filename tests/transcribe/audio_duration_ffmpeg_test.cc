// The duration probe on the real FFmpeg reader, with fixtures written at
// test time by the ffmpeg command-line tool.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/media/ffmpeg_media.h"
#include "support/process_runner.h"
#include "support/scoped_temp_dir.h"
#include "transcribe/audio_duration.h"

namespace orvo {
namespace {

constexpr char kFfmpeg[] = "/usr/bin/ffmpeg";

class AudioDurationFfmpegTest : public ::testing::Test {
 protected:
  // Runs ffmpeg on a 1.5 s tone at 16 kHz with `outputArgs`, writing
  // dir_/name, or writing to a pipe whose bytes then become dir_/name.
  void makeTone(const std::string& name, std::vector<std::string> outputArgs,
                bool throughPipe = false) {
    std::vector<std::string> args = {
        "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=16000:duration=1.5"};
    args.insert(args.end(), outputArgs.begin(), outputArgs.end());
    args.push_back(throughPipe ? "pipe:1" : dir_.file(name));
    testing::ChildOptions ffmpeg;
    ffmpeg.program = kFfmpeg;
    ffmpeg.args = std::move(args);
    const testing::ChildRun run = testing::runChild(ffmpeg);
    ASSERT_EQ(run.exitCode, 0) << run;
    if (throughPipe) dir_.writeFile(name, run.stdoutText);
  }

  double probe(const std::string& name) {
    return loadAudioDurationSeconds(*media_, dir_.file(name));
  }

  testing::ScopedTempDir dir_;
  std::unique_ptr<MediaReader> media_ = media::makeFfmpegMediaReader();
};

TEST_F(AudioDurationFfmpegTest, StatedDurationIsReturnedExactly) {
  makeTone("tone.wav", {"-c:a", "pcm_s16le"});
  EXPECT_EQ(probe("tone.wav"), 1.5);
}

TEST_F(AudioDurationFfmpegTest, StreamWithoutStatedDurationIsMeasuredByDecoding) {
  // Written to a pipe, WebM carries no duration anywhere.
  makeTone("stream.webm", {"-c:a", "libopus", "-f", "webm"},
           /*throughPipe=*/true);
  EXPECT_NEAR(probe("stream.webm"), 1.5, 0.03);
}

TEST_F(AudioDurationFfmpegTest, UnmeasurableInputsGiveZero) {
  makeTone("empty.wav", {"-t", "0", "-c:a", "pcm_s16le"});
  dir_.writeFile("notes.txt", "这不是音频文件\n");
  ASSERT_EQ(::mkdir(dir_.file("folder").c_str(), 0755), 0);
  for (const char* name : {"empty.wav", "notes.txt", "folder", "missing.wav"}) {
    EXPECT_EQ(probe(name), 0.0) << name;
  }
}

}  // namespace
}  // namespace orvo
