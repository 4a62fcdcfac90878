// A measuring tool, not a test: decodes 16-bit mono WAV files with the Vosk
// analyzer and given options and prints the recognised text, to tune the
// chunking on a development set.
//
// Usage: vosk_dev_eval MODEL_DIR [--workers N] [--min S] [--max S]
//            [--pause S] [--each] WAV...
// Without --each the files are joined into one stream and one line of text
// is printed; with --each, one line per file ("path<TAB>text").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/result_channel.h"
#include "platform/linux/sphinx/wav_audio_file.h"
#include "platform/linux/vosk/vosk_recognizer.h"

namespace {

using orvo::sphinx::testing::MemoryAudioFile;

struct Run {
  std::string text;
  std::string error;
};

Run decode(const std::vector<std::int16_t>& pcm, const std::string& modelDir,
           const orvo::vosk::VoskAnalyzerOptions& options) {
  auto transcriber = std::make_shared<orvo::ChannelTranscriber>(
      orvo::Locale{"en-US"}, orvo::TranscriberOptions{true});
  Run out;
  std::thread collector([&] {
    while (true) {
      auto r = transcriber->results().next();
      if (!r.ok() || !r.value()) return;
      if (!out.text.empty()) out.text += ' ';
      out.text += r.value()->text;
    }
  });
  MemoryAudioFile audio(pcm, 16000);
  {
    auto analyzer = orvo::vosk::makeVoskAnalyzer(
        {transcriber},
        [modelDir](const orvo::Locale&) -> orvo::StatusOr<orvo::vosk::VoskModelFiles> {
          return orvo::vosk::VoskModelFiles{modelDir, 16000};
        },
        options);
    auto last = analyzer->analyzeSequence(audio);
    if (!last.ok()) {
      out.error = last.status().description();
    } else {
      (void)analyzer->finalizeAndFinishThroughEndOfInput();
    }
  }
  collector.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vosk_dev_eval MODEL_DIR [options] WAV...\n";
    return 2;
  }
  const std::string modelDir = argv[1];
  orvo::vosk::VoskAnalyzerOptions options;
  options.workers = 1;
  bool each = false;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] { return std::atof(argv[++i]); };
    if (a == "--workers") options.workers = static_cast<int>(value());
    else if (a == "--min") options.chunking.minChunkSeconds = value();
    else if (a == "--max") options.chunking.maxChunkSeconds = value();
    else if (a == "--pause") options.chunking.minPauseSeconds = value();
    else if (a == "--each") each = true;
    else files.push_back(a);
  }
  std::vector<std::int16_t> joined;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& f : files) {
    int rate = 0;
    auto pcm = orvo::sphinx::testing::readWavSamples(f, &rate);
    if (!pcm || rate != 16000) {
      std::cerr << f << ": not 16 kHz mono 16-bit WAV\n";
      return 1;
    }
    if (each) {
      Run r = decode(*pcm, modelDir, options);
      if (!r.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", f.c_str(), r.error.c_str());
        return 1;
      }
      std::cout << f << '\t' << r.text << '\n';
    } else {
      joined.insert(joined.end(), pcm->begin(), pcm->end());
    }
  }
  if (!each) {
    Run r = decode(joined, modelDir, options);
    if (!r.error.empty()) {
      std::fprintf(stderr, "%s\n", r.error.c_str());
      return 1;
    }
    std::cout << r.text << '\n';
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "decoded in %.2f s\n", seconds);
  return 0;
}
