// Speech recognition with CMU PocketSphinx.
#ifndef ORVO_PLATFORM_LINUX_SPHINX_SPHINX_RECOGNIZER_H_
#define ORVO_PLATFORM_LINUX_SPHINX_SPHINX_RECOGNIZER_H_

#include <functional>
#include <memory>
#include <string>

#include "engine/speech_engine.h"
#include "engine/status.h"

namespace orvo::sphinx {

// The three parts of a PocketSphinx model, as files on disk.
struct SphinxModel {
  std::string acousticModelDir;
  std::string dictionaryPath;
  std::string languageModelPath;  // ARPA text or the library's binary form
  int sampleRate = 16000;         // from the acoustic model's feat.params
  // Which model this is (locale, name, folder), put after the prefix of a
  // failure to load it; may be empty.
  std::string description = {};
};

// The sample rate that <acousticModelDir>/feat.params names (-samprate), or
// 16000 when it names none.
int readModelSampleRate(const std::string& acousticModelDir);

// Whether a decoder can be built from `model` and can decode; a failed
// status carries a short Chinese description. The library reports most
// damage, but ends the process or crashes on some (a truncated language
// model, for one), so the trial runs in a forked child process and takes
// about a second. Use it when a model is installed, not before each run.
Status validateSphinxModel(const SphinxModel& model);

// Finds the model of a locale when an analysis starts.
using ModelResolver = std::function<StatusOr<SphinxModel>(const Locale&)>;

// An analyzer that decodes the audio with PocketSphinx and pushes one final
// result per stretch of speech into each module's channel, in the order of
// the audio and while decoding goes on. The modules must be
// ChannelTranscribers (engine/result_channel.h). `resolveModel` is called,
// and decoders are built, only when analyzeSequence() starts; it decodes on
// as many threads as the machine's usable cores and memory allow
// (ORVO_DECODER_THREADS may set the number). Every failure of the analysis
// also fails the channels. See sphinx_analyzer.h for the details and the
// tuning options.
std::unique_ptr<SpeechAnalyzer> makeSphinxAnalyzer(const ModuleList& modules,
                                                   ModelResolver resolveModel);

}  // namespace orvo::sphinx

#endif  // ORVO_PLATFORM_LINUX_SPHINX_SPHINX_RECOGNIZER_H_
