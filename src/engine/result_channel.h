// A ResultStream that producers push into: the building block that
// backends use for a transcriber's results.
//
// Thread-safety: every member may be called from any thread. One reader
// calls next(); any number of producers call push(), finish() and fail().
#ifndef ORVO_ENGINE_RESULT_CHANNEL_H_
#define ORVO_ENGINE_RESULT_CHANNEL_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/speech_engine.h"

namespace orvo {

class ResultChannel final : public ResultStream {
 public:
  ResultChannel() = default;
  ResultChannel(const ResultChannel&) = delete;
  ResultChannel& operator=(const ResultChannel&) = delete;

  // Appends a result. Ignored once the channel has finished or failed.
  void push(SpeechResult result);
  // Ends the stream after the results already pushed. Later calls to
  // finish() or fail() are ignored.
  void finish();
  // Ends the stream with an error, after the results already pushed.
  void fail(Status error);

  StatusOr<std::optional<SpeechResult>> next() override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpeechResult> queue_;
  bool closed_ = false;
  Status error_;
};

// A transcriber whose results travel through a ResultChannel: the analyzer
// of the same backend pushes into channel(), the collector reads results().
class ChannelTranscriber final : public SpeechTranscriber {
 public:
  ChannelTranscriber(Locale locale, TranscriberOptions options)
      : locale_(std::move(locale)), options_(options) {}

  const Locale& locale() const override { return locale_; }
  const TranscriberOptions& options() const override { return options_; }
  ResultStream& results() override { return channel_; }
  ResultChannel& channel() { return channel_; }

 private:
  Locale locale_;
  TranscriberOptions options_;
  ResultChannel channel_;
};

}  // namespace orvo

#endif  // ORVO_ENGINE_RESULT_CHANNEL_H_
