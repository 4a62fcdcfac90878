/*
 * Runs loadAudioDurationSeconds against a scripted reader for a table of cases and checks both the
 * seconds returned and the media calls made. A finite stated duration above 0 is returned as it
 * stands, without opening the file. Otherwise the file is opened and its frames are divided by its
 * sample rate, with 0 as the answer when opening fails or the rate is not a positive number. The
 * reader is built afresh per case, so no calls carry over from one case to the next.
 */
#include "transcribe/audio_duration.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scripted/call_log.h"
#include "scripted/scripted_media.h"

namespace orvo {
namespace {

using scripted::ScriptedError;
using scripted::ScriptedMediaReader;
using ::testing::ElementsAre;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LoadAudioDurationSecondsTest, StatedDurationFirstThenFramesOverRate) {
  struct Case {
    const char* label;
    std::optional<double> stated;
    bool opens;
    double sampleRate;
    std::int64_t frames;
    double seconds;
    bool opensFile;  // whether the audio-file reading was asked for
  };
  // Where the stated value is refused, frames and rate decide: 11025 frames at 22050 give 0.5, and
  // 44100 * 3 frames at 44100 give 3.0.
  static const Case kCases[] = {
      {"stated wins over frames", 2.5, true, 16000, 16000 * 7, 2.5, false},
      {"stated is not rounded", 65.4321, true, 16000, 0, 65.4321, false},
      {"smallest subnormal passes", std::numeric_limits<double>::denorm_min(),
       true, 16000, 16000, std::numeric_limits<double>::denorm_min(), false},
      {"stated 0", 0.0, true, 16000, 48000, 3.0, true},
      {"stated negative", -1.0, true, 8000, 24000, 3.0, true},
      {"stated NaN", kNaN, true, 44100, 44100 * 3, 3.0, true},
      {"stated infinite", kInf, true, 44100, 44100, 1.0, true},
      {"stated -infinite", -kInf, true, 44100, 44100, 1.0, true},
      {"not probed", std::nullopt, true, 22050, 11025, 0.5, true},
      {"no frames", std::nullopt, true, 16000, 0, 0.0, true},
      {"cannot open", std::nullopt, false, 16000, 16000, 0.0, true},
      {"rate 0", 0.0, true, 0, 16000, 0.0, true},
      {"rate negative", 0.0, true, -16000, 16000, 0.0, true},
      {"rate NaN", 0.0, true, kNaN, 16000, 0.0, true},
  };
  for (const Case& c : kCases) {
    ScriptedMediaReader media;
    media.script().containerDuration = c.stated;
    media.script().sampleRate = c.sampleRate;
    media.script().length = c.frames;
    // The frames and the rate stay scripted, so a result that ignored the failed open would be
    // 16000 / 16000 = 1.0 and not 0.
    if (!c.opens) media.script().openError = ScriptedError{"无法读取音频文件", "", 0};
    EXPECT_EQ(loadAudioDurationSeconds(media, "in.wav"), c.seconds) << c.label;
    std::vector<std::string> expected = {"media.containerDuration:in.wav"};
    if (c.opensFile) expected.push_back("media.openAudioFile:in.wav");
    std::vector<std::string> asked;
    for (const std::string& call : scripted::callTexts(media.log().calls())) {
      if (call.rfind("media.", 0) == 0) asked.push_back(call);
    }
    EXPECT_EQ(asked, expected) << c.label;
  }
}

}  // namespace
}  // namespace orvo
