#include "platform/linux/sphinx/sphinx_decoder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/linux/sphinx/transcript_words.h"

namespace orvo::sphinx {
namespace {

constexpr std::string_view kLoadFailed = "无法加载语音识别模型：";

Status loadError(std::string_view detail) {
  return Status::Error(std::string(kLoadFailed) + std::string(detail));
}

enum class FileState { kMissing, kEmpty, kPresent };

FileState regularFileState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return FileState::kMissing;
  }
  return st.st_size > 0 ? FileState::kPresent : FileState::kEmpty;
}

Status checkFile(const std::string& path, std::string_view missing) {
  switch (regularFileState(path)) {
    case FileState::kMissing:
      return loadError(std::string(missing) + " " + path);
    case FileState::kEmpty:
      return loadError("模型文件为空 " + path);
    case FileState::kPresent:
      break;
  }
  return Status::Ok();
}

// Where the segment's word goes, as text, and its time.
struct WordSpan {
  std::vector<std::string>* words;
  int firstFrame = -1;
  int lastFrame = -1;
};

void addSegment(ps_seg_t* seg, WordSpan& span) {
  int sf = 0;
  int ef = 0;
  ps_seg_frames(seg, &sf, &ef);
  std::optional<std::string> word = displayWord(ps_seg_word(seg));
  if (!word) return;
  if (span.firstFrame < 0) span.firstFrame = sf;
  span.lastFrame = std::max(span.lastFrame, ef);
  span.words->push_back(std::move(*word));
}

}  // namespace

DecoderSettings defaultDecoderSettings() {
  DecoderSettings settings;
  settings.options = {
      // Read the model's files instead of mapping them: a mapped file that
      // is shorter than its header says is read beyond its end (a crash),
      // a read one is reported.
      {"-mmap", "no"},
      // At most 3000 active HMMs per frame: 1.5 times as fast as the
      // library's default (no limit) at the same word error rate on the
      // LibriVox recordings; narrower beams, -topn 2, -ds 2 or a lower
      // limit cost accuracy there.
      {"-maxhmmpf", "3000"},
  };
  return settings;
}

Status checkModelFiles(const SphinxModel& model) {
  struct stat st {};
  if (::stat(model.acousticModelDir.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return loadError("找不到声学模型目录 " + model.acousticModelDir);
  }
  for (const char* part : {"mdef", "means", "variances", "transition_matrices"}) {
    Status s = checkFile(model.acousticModelDir + "/" + part, "声学模型缺少文件");
    if (!s.ok()) return s;
  }
  if (regularFileState(model.acousticModelDir + "/mixture_weights") ==
      FileState::kMissing) {
    Status s = checkFile(model.acousticModelDir + "/sendump", "声学模型缺少文件");
    if (!s.ok()) return s;
  }
  Status s = checkFile(model.dictionaryPath, "找不到发音词典");
  if (!s.ok()) return s;
  return checkFile(model.languageModelPath, "找不到语言模型");
}

StatusOr<std::unique_ptr<SphinxDecoder>> SphinxDecoder::create(
    const SphinxModel& model, const DecoderSettings& settings) {
  StatusOr<std::unique_ptr<SphinxDecoder>> made = load(model, settings);
  if (made.ok() || model.description.empty()) return made;
  // The model's description goes right after the prefix.
  std::string detail = made.status().description();
  if (detail.rfind(kLoadFailed, 0) == 0) detail.erase(0, kLoadFailed.size());
  return Status::Error(std::string(kLoadFailed) + model.description + "：" + detail);
}

StatusOr<std::unique_ptr<SphinxDecoder>> SphinxDecoder::load(
    const SphinxModel& model, const DecoderSettings& settings) {
  Status files = checkModelFiles(model);
  if (!files.ok()) return files;

  std::vector<std::pair<std::string, std::string>> options = {
      {"-hmm", model.acousticModelDir},
      {"-lm", model.languageModelPath},
      {"-dict", model.dictionaryPath},
      {"-samprate", std::to_string(model.sampleRate)},
  };
  options.insert(options.end(), settings.options.begin(),
                 settings.options.end());
  StatusOr<ConfigPtr> config = makeConfig(options);
  if (!config.ok()) return loadError(config.status().description());

  clearLibraryError();
  ps_decoder_t* decoder = nullptr;
  errno = 0;
  auto init = [&] { decoder = ps_init(config.value().get()); };
  const bool returned = runGuarded(init);
  // A model that cannot be opened because the process may open no more
  // files is not a damaged model.
  const bool outOfFiles = errno == EMFILE || errno == ENFILE;
  const std::string what =
      std::string(kLoadFailed) +
      (outOfFiles ? std::string(kOutOfFilesReason) : "模型文件无法读取或已损坏");
  if (!returned) {
    // The half-built decoder holds the configuration: both are abandoned.
    (void)config.value().release();
    return libraryFailure(what);
  }
  if (decoder == nullptr) return libraryFailure(what);
  return std::unique_ptr<SphinxDecoder>(
      new SphinxDecoder(std::move(config).value(), DecoderPtr(decoder),
                        settings, model.sampleRate));
}

SphinxDecoder::SphinxDecoder(ConfigPtr config, DecoderPtr decoder,
                             const DecoderSettings& settings, int sampleRate)
    : config_(std::move(config)),
      decoder_(std::move(decoder)),
      settings_(settings),
      sampleRate_(sampleRate),
      frameRate_(static_cast<int>(cmd_ln_int32_r(config_.get(), "-frate"))) {
  if (frameRate_ <= 0) frameRate_ = 100;
  // The starting point of the live cepstral mean, restored before each
  // chunk so that no chunk depends on the ones decoded before it.
  feat_t* feat = ps_get_feat(decoder_.get());
  if (feat != nullptr && feat->cmn_struct != nullptr) {
    const cmn_t* cmn = feat->cmn_struct;
    initialCmn_.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
  }
}

SphinxDecoder::~SphinxDecoder() {
  if (poisoned_) {
    // After a fatal error the library's structures are in an unknown
    // state; freeing them could crash, so they are left to the process.
    (void)decoder_.release();
    (void)config_.release();
  }
}

Status SphinxDecoder::poisoned(std::string_view what) {
  poisoned_ = true;
  return libraryFailure(what);
}

Status SphinxDecoder::decode(const AudioChunk& chunk,
                             const std::function<void(Utterance)>& emit,
                             const std::atomic<bool>& stop) {
  if (poisoned_) return Status::Error("语音识别器已不可用");
  ps_decoder_t* ps = decoder_.get();
  const double chunkStart =
      static_cast<double>(chunk.startSample) / sampleRate_;
  const double chunkEnd =
      chunkStart + static_cast<double>(chunk.samples.size()) / sampleRate_;
  const std::size_t blockSamples =
      static_cast<std::size_t>(sampleRate_) * 128 / 1000;
  const auto soft =
      static_cast<std::size_t>(settings_.softUtteranceSeconds * sampleRate_);
  const auto hard = std::max<std::size_t>(
      soft + 1,
      static_cast<std::size_t>(settings_.hardUtteranceSeconds * sampleRate_));

  clearLibraryError();
  int rc = 0;
  auto start = [&] {
    if (!initialCmn_.empty()) {
      cmn_live_set(ps_get_feat(ps)->cmn_struct, initialCmn_.data());
    }
    rc = ps_start_stream(ps);
    if (rc >= 0) rc = ps_start_utt(ps);
  };
  if (!runGuarded(start)) return poisoned("语音识别失败");
  if (rc < 0) return libraryFailure("语音识别失败");

  const std::int16_t* data = chunk.samples.data();
  const std::size_t n = chunk.samples.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Where the current utterance is to be ended if the detector has not
  // ended it before: the chunk is all in memory, so the place is chosen
  // when the utterance starts.
  auto limitFor = [&](std::size_t utteranceStart) {
    const std::size_t softAt = utteranceStart + soft;
    const std::size_t hardAt = utteranceStart + hard;
    if (softAt >= n) return kNone;  // the chunk ends first
    auto pause =
        std::lower_bound(chunk.pauses.begin(), chunk.pauses.end(), softAt);
    if (pause != chunk.pauses.end() && *pause < std::min(hardAt, n)) {
      return *pause;
    }
    if (hardAt >= n) return kNone;
    return quietestSample(chunk.samples, softAt, hardAt, sampleRate_);
  };

  bool inSpeech = false;
  std::size_t forcedEnd = kNone;
  double previousEnd = chunkStart;
  std::size_t pos = 0;
  while (pos < n) {
    if (stop.load(std::memory_order_relaxed)) {
      return Status::Error("语音识别已中止");
    }
    std::size_t end = std::min(n, pos + blockSamples);
    bool endHere = false;
    if (inSpeech && forcedEnd != kNone && forcedEnd <= end) {
      end = std::max(forcedEnd, pos + 1);
      endHere = true;
    }
    const std::size_t blockStart = pos;
    auto feed = [&] {
      rc = ps_process_raw(ps, data + pos, end - pos, FALSE, FALSE);
    };
    if (!runGuarded(feed)) return poisoned("语音识别失败");
    if (rc < 0) return libraryFailure("语音识别失败");
    pos = end;

    const bool speech = ps_get_in_speech(ps) != 0;
    if (speech && !inSpeech) {
      inSpeech = true;
      forcedEnd = limitFor(blockStart);
    }
    if (inSpeech && (!speech || endHere)) {
      Status s = endUtterance(chunkStart, chunkEnd, &previousEnd, emit);
      if (!s.ok()) return s;
      auto restart = [&] { rc = ps_start_utt(ps); };
      if (!runGuarded(restart)) return poisoned("语音识别失败");
      if (rc < 0) return libraryFailure("语音识别失败");
      inSpeech = false;
    }
  }
  return endUtterance(chunkStart, chunkEnd, &previousEnd, emit);
}

Status SphinxDecoder::endUtterance(
    double chunkStartSeconds, double chunkEndSeconds, double* previousEnd,
    const std::function<void(Utterance)>& emit) {
  ps_decoder_t* ps = decoder_.get();
  int rc = 0;
  std::vector<std::string> words;
  WordSpan span{&words};
  auto finish = [&] {
    rc = ps_end_utt(ps);
    if (rc < 0) return;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr;
         seg = ps_seg_next(seg)) {
      addSegment(seg, span);
    }
  };
  if (!runGuarded(finish)) return poisoned("语音识别失败");
  if (rc < 0) return libraryFailure("语音识别失败");
  if (words.empty()) return Status::Ok();

  Utterance u;
  u.text = joinWords(words);
  if (u.text.empty()) return Status::Ok();
  // The frames of an utterance ended in mid-speech can reach a little
  // into the next one (the last frame is padded), and the last frame of a
  // chunk a little beyond it.
  const double first = std::max(
      *previousEnd,
      chunkStartSeconds + static_cast<double>(span.firstFrame) / frameRate_);
  const double last = std::clamp(
      chunkStartSeconds + static_cast<double>(span.lastFrame + 1) / frameRate_,
      first, std::max(first, chunkEndSeconds));
  u.startSeconds = first;
  u.durationSeconds = last - first;
  *previousEnd = last;
  emit(std::move(u));
  return Status::Ok();
}

}  // namespace orvo::sphinx
