/*
 * Turns a model folder into a loaded, shared model and audio chunks into timed utterances. Loading
 * checks the folder, asks the library for the model, then makes and drops one trial recognizer
 * before handing out the handle. Decoding feeds a chunk block by block to a fresh recognizer,
 * parses the JSON of each finished utterance and moves its times from the chunk's clock to the
 * recording's. Failures come back as a Status, with the last line the library wrote on this thread
 * added where there is one. A decoder that has seen an exception from the library refuses further
 * chunks.
 */
#include "platform/linux/vosk/vosk_decoder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo::vosk {
namespace {

// What the library reads first and needs in every model (the graph and
// i-vector parts differ between models and are checked by the library).
constexpr const char* kRequiredFiles[] = {"am/final.mdl", "conf/mfcc.conf",
                                          "conf/model.conf"};

// The library's own words for what went wrong, after ours.
Status libraryFailure(std::string what) {
  // The text is kept per thread, so this has to run on the thread that made the failing call,
  // before another library call there replaces it.
  const std::string detail = lastVoskLibraryError();
  if (!detail.empty()) what += "（" + detail + "）";
  return Status::Error(std::move(what));
}

}  // namespace

Status checkVoskModelFiles(const VoskModelFiles& files) {
  struct stat st {};
  // stat follows symbolic links, so a linked model folder or file passes.
  if (::stat(files.modelDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Status::Error("找不到模型目录 " + files.modelDir);
  }
  for (const char* part : kRequiredFiles) {
    const std::string path = files.modelDir + "/" + part;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Status::Error("模型缺少文件 " + path);
    }
    if (st.st_size == 0) return Status::Error("模型文件为空 " + path);
  }
  return Status::Ok();
}

StatusOr<std::shared_ptr<VoskModelHandle>> VoskModelHandle::load(
    const VoskLibrary& library, const VoskModelFiles& files) {
  if (files.sampleRate <= 0) return Status::Error("采样率无效");
  Status present = checkVoskModelFiles(files);
  if (!present.ok()) return present;
  // Drops lines left by earlier work on this thread, which a failure here would otherwise quote as
  // its own cause.
  clearVoskLibraryError();
  VoskModel* model = nullptr;
  try {
    model = library.modelNew(files.modelDir.c_str());
  } catch (const std::bad_alloc&) {
    return Status::Error("内存不足，无法读取模型 " + files.modelDir);
  } catch (...) {
    return libraryFailure("模型文件无法读取或已损坏 " + files.modelDir);
  }
  if (model == nullptr) {
    return libraryFailure("模型文件无法读取或已损坏 " + files.modelDir);
  }
  // Owned from here on, so each failing return below frees the model. The deleter keeps only the
  // library's address: the VoskLibrary must outlive the model.
  ModelPtr owned(model, ModelDeleter{&library});
  // The decoding graph is read when the first recognizer is made: make
  // one, so that a damaged graph is reported as the model's failure.
  try {
    // The probe ends with this block, before the model can be freed by a failing return.
    RecognizerPtr probe(library.recognizerNew(model, static_cast<float>(files.sampleRate)),
                        RecognizerDeleter{&library});
    if (probe == nullptr) {
      return libraryFailure("模型文件无法读取或已损坏 " + files.modelDir);
    }
  } catch (const std::bad_alloc&) {
    return Status::Error("内存不足，无法读取模型 " + files.modelDir);
  } catch (...) {
    return libraryFailure("模型文件无法读取或已损坏 " + files.modelDir);
  }
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<VoskModelHandle>(
      new VoskModelHandle(library, std::move(owned), files.sampleRate));
}

StatusOr<std::optional<ParsedResult>> parseVoskResult(std::string_view json) {
  // With exceptions turned off, malformed text gives a discarded value, which is no object and
  // fails the next check.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return Status::Error("识别器的结果无法解析");
  std::vector<std::string> words;
  ParsedResult parsed;
  bool timed = false;
  if (auto list = doc.find("result"); list != doc.end() && list->is_array()) {
    for (const nlohmann::json& w : *list) {
      if (!w.is_object()) continue;
      auto word = w.find("word");
      auto start = w.find("start");
      auto end = w.find("end");
      if (word == w.end() || !word->is_string() || word->get<std::string>().empty()) continue;
      if (start == w.end() || end == w.end() || !start->is_number() || !end->is_number()) {
        continue;
      }
      const double s = start->get<double>();
      const double e = end->get<double>();
      if (!std::isfinite(s) || !std::isfinite(e)) continue;
      // The start is that of the first word kept, while the end is the largest time seen, so words
      // at 0.5-0.9 and 1.0-1.4 give 0.5 to 1.4.
      if (!timed) parsed.startSeconds = s;
      parsed.endSeconds = std::max(parsed.endSeconds, std::max(s, e));
      timed = true;
      words.push_back(word->get<std::string>());
    }
  }
  // No usable word is a success with an empty optional, distinct from the error for unreadable
  // JSON.
  if (words.empty()) return std::optional<ParsedResult>();
  for (const std::string& w : words) {
    if (!parsed.text.empty()) parsed.text += ' ';
    parsed.text += w;
  }
  return std::optional<ParsedResult>(std::move(parsed));
}

VoskChunkDecoder::VoskChunkDecoder(std::shared_ptr<VoskModelHandle> model,
                                   VoskDecoderSettings settings)
    : model_(std::move(model)), settings_(settings) {}

VoskChunkDecoder::~VoskChunkDecoder() = default;

Status VoskChunkDecoder::decode(const sphinx::AudioChunk& chunk,
                                const std::function<void(sphinx::Utterance)>& emit,
                                const std::atomic<bool>& stop) {
  if (poisoned_) return Status::Error("语音识别器已不可用");
  const VoskLibrary& lib = model_->library();
  const int rate = model_->sampleRate();
  const double chunkStart = static_cast<double>(chunk.startSample) / rate;
  const double chunkEnd =
      chunkStart + static_cast<double>(chunk.samples.size()) / rate;
  // At 16000 Hz, 0.2 s gives 3200 samples. The minimum of 1 keeps the loop below advancing when
  // the setting rounds to 0.
  const std::size_t block = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::lround(settings_.blockSeconds * rate)));

  // Everything the recognizer built is released when the chunk is done.
  RecognizerPtr recognizer(nullptr, RecognizerDeleter{&lib});
  double previousEnd = chunkStart;
  Status outcome;
  // Hands on the utterance of one result; false (with `outcome` set) when
  // the result cannot be read.
  auto take = [&](const char* json) {
    if (json == nullptr) {
      outcome = libraryFailure("语音识别失败：识别器没有给出结果");
      return false;
    }
    StatusOr<std::optional<ParsedResult>> parsed = parseVoskResult(json);
    if (!parsed.ok()) {
      outcome = parsed.status();
      return false;
    }
    if (!parsed.value()) return true;
    const ParsedResult& r = *parsed.value();
    // Utterances stay in order, without overlap and inside the chunk. In a chunk covering 10 to 18
    // s, a result from 1.5 to 2.25 s becomes start 11.5, duration 0.75. previousEnd never passes
    // chunkEnd, as std::clamp requires of its bounds.
    const double first = std::clamp(chunkStart + r.startSeconds, previousEnd, chunkEnd);
    const double last = std::clamp(chunkStart + r.endSeconds, first, chunkEnd);
    sphinx::Utterance u;
    u.text = r.text;
    u.startSeconds = first;
    u.durationSeconds = last - first;
    previousEnd = last;
    emit(std::move(u));
    return true;
  };

  clearVoskLibraryError();
  try {
    recognizer.reset(lib.recognizerNew(model_->get(), static_cast<float>(rate)));
    if (recognizer == nullptr) return libraryFailure("无法创建语音识别器");
    lib.recognizerSetWords(recognizer.get(), 1);
    const std::int16_t* data = chunk.samples.data();
    const std::size_t n = chunk.samples.size();
    for (std::size_t pos = 0; pos < n; pos += block) {
      // A stop is noticed between blocks only; utterances already emitted stay with the caller.
      if (stop.load(std::memory_order_relaxed)) return Status::Error("语音识别已中止");
      // The last block may be shorter: 8000 samples in blocks of 3200 go in as 3200, 3200 and
      // 1600.
      const int count = static_cast<int>(std::min(block, n - pos));
      const int rc = lib.acceptWaveformS(recognizer.get(), data + pos, count);
      if (rc < 0) return libraryFailure("语音识别失败");
      if (rc == 1 && !take(lib.result(recognizer.get()))) return outcome;
    }
    // Fetches the words still pending when the audio ends without a closing pause.
    if (!take(lib.finalResult(recognizer.get()))) return outcome;
  } catch (const std::bad_alloc&) {
    // release() gives up the pointer without calling the library's free function, whereas the
    // ordinary returns above free the recognizer.
    poisoned_ = true;
    (void)recognizer.release();
    return Status::Error("语音识别失败：内存不足");
  } catch (...) {
    // Whatever the recognizer was doing is abandoned with it: freeing an
    // object the library left half-updated could crash.
    poisoned_ = true;
    (void)recognizer.release();
    return libraryFailure("语音识别失败：识别器内部错误");
  }
  return Status::Ok();
}

}  // namespace orvo::vosk
