/*
 * A queue under one mutex that carries results from producers to a blocking reader; once closed_
 * is set it stays set, and results queued earlier are still delivered.
 */
#include "engine/result_channel.h"

#include <utility>

namespace orvo {

void ResultChannel::push(SpeechResult result) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    queue_.push_back(std::move(result));
  }
  cv_.notify_all();
}

void ResultChannel::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void ResultChannel::fail(Status error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    error_ = std::move(error);
  }
  cv_.notify_all();
}

StatusOr<std::optional<SpeechResult>> ResultChannel::next() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !queue_.empty() || closed_; });
  // The queue is tested before error_, so results pushed before fail() come out first. Once it is
  // empty, each further call returns the same end or error without blocking.
  if (!queue_.empty()) {
    SpeechResult r = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<SpeechResult>(std::move(r));
  }
  if (!error_.ok()) return error_;
  return std::optional<SpeechResult>();
}

}  // namespace orvo
