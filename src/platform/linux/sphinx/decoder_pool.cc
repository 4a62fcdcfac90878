/*
 * Runs a lazily grown set of threads that each build a decoder, take chunks from a shared queue
 * and hand utterances to one sink in chunk order. submit() numbers and queues a chunk;
 * workerMain() decodes it, passing text through deliver() and closing it with chunkDone(), which
 * releases what later chunks had held back. mu_ guards the queue and the workers, orderMu_ the
 * delivery; where both are held, mu_ is taken first. Once submitting is over, finish() drains the
 * queue and joins.
 */
#include "platform/linux/sphinx/decoder_pool.h"

#include <cassert>
#include <system_error>
#include <utility>

namespace orvo::sphinx {

DecoderPool::DecoderPool(DecoderFactory factory, int maxWorkers, Sink sink)
    : factory_(std::move(factory)),
      maxWorkers_(static_cast<std::size_t>(maxWorkers < 1 ? 1 : maxWorkers)),
      sink_(std::move(sink)) {}

DecoderPool::~DecoderPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    if (!failed_) failLocked(Status::Error("语音识别已中止"));
  }
  joinAll();
}

void DecoderPool::joinAll() {
  // Workers may start others (see growLocked()), so the list can grow
  // while this waits: each thread is taken out under the lock.
  while (true) {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (joined_ == workers_.size()) return;
      // A worker starts others only before it exits, so once it is joined, the next pass sees any
      // it added.
      t = std::move(workers_[joined_++]);
    }
    if (t.joinable()) t.join();
  }
}

void DecoderPool::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (workers_.empty() && !failed_) spawnLocked();
}

int DecoderPool::workersStarted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(workers_.size());
}

void DecoderPool::growLocked() {
  if (workers_.empty()) {
    spawnLocked();
    return;
  }
  // The first model loads alone: loading side by side slows each load
  // down, and the first one decides when the first result comes.
  if (!firstBuilt_) return;
  // Workers still loading count as idle: with one chunk queued and none idle, one thread starts,
  // idleWorkers_ becomes 1 and the loop ends.
  while (!failed_ && queue_.size() > idleWorkers_ &&
         workers_.size() < maxWorkers_) {
    const std::size_t before = workers_.size();
    spawnLocked();
    // A failed spawn leaves the size unchanged; without this the loop would retry endlessly under
    // the lock.
    if (workers_.size() == before) break;
  }
}

void DecoderPool::spawnLocked() {
  try {
    workers_.emplace_back(&DecoderPool::workerMain, this);
    ++idleWorkers_;
  } catch (const std::system_error&) {
    // Fewer workers than planned still decode everything; none at all
    // cannot.
    if (workers_.empty()) failLocked(Status::Error("无法启动语音识别线程"));
  }
}

bool DecoderPool::submit(AudioChunk chunk) {
  std::unique_lock<std::mutex> lock(mu_);
  spaceFree_.wait(lock,
                  [this] { return failed_ || queue_.size() < maxWorkers_; });
  if (failed_) return false;
  queue_.push_back({nextIndex_++, std::move(chunk)});
  growLocked();
  workReady_.notify_one();
  // growLocked() may just have failed the pool, when not even the first thread could start.
  return !failed_;
}

void DecoderPool::cancel(Status reason) {
  std::lock_guard<std::mutex> lock(mu_);
  failLocked(std::move(reason));
}

Status DecoderPool::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  workReady_.notify_all();
  joinAll();
  std::lock_guard<std::mutex> lock(mu_);
  if (failed_) return error_;
  assert(nextToDeliver_ == nextIndex_);
  return Status::Ok();
}

void DecoderPool::failLocked(Status error) {
  if (failed_) return;
  failed_ = true;
  stopping_.store(true, std::memory_order_relaxed);
  error_ = std::move(error);
  {
    // Waits out a sink call in progress, so that none begins after this; the sink itself must
    // therefore never call cancel().
    std::lock_guard<std::mutex> order(orderMu_);
    stopDelivering_ = true;
  }
  workReady_.notify_all();
  spaceFree_.notify_all();
}

void DecoderPool::workerMain() {
  // Built outside mu_, so submit() can queue chunks during the load.
  StatusOr<std::unique_ptr<ChunkDecoder>> made = factory_();
  std::unique_lock<std::mutex> lock(mu_);
  if (!made.ok()) {
    failLocked(made.status());
    return;
  }
  std::unique_ptr<ChunkDecoder> decoder = std::move(made).value();
  if (!firstBuilt_) {
    firstBuilt_ = true;
    growLocked();
  }
  while (true) {
    workReady_.wait(lock,
                    [this] { return failed_ || closed_ || !queue_.empty(); });
    if (failed_ || queue_.empty()) break;  // failed, or closed and drained
    Job job = std::move(queue_.front());
    queue_.pop_front();
    --idleWorkers_;
    spaceFree_.notify_one();
    lock.unlock();

    const std::size_t index = job.index;
    Status s = decoder->decode(
        job.chunk, [this, index](Utterance u) { deliver(index, std::move(u)); },
        stopping_);
    job.chunk = {};
    // Runs before mu_ is taken again, since it may call the sink.
    if (s.ok()) chunkDone(index);

    lock.lock();
    ++idleWorkers_;
    if (!s.ok()) {
      failLocked(std::move(s));
      break;
    }
  }
  // The decoder is freed on this thread, outside the lock.
  lock.unlock();
  decoder.reset();
}

void DecoderPool::deliver(std::size_t index, Utterance utterance) {
  std::lock_guard<std::mutex> lock(orderMu_);
  if (stopDelivering_) return;
  if (index == nextToDeliver_) {
    sink_(std::move(utterance));
  } else {
    held_[index].push_back(std::move(utterance));
  }
}

void DecoderPool::chunkDone(std::size_t index) {
  std::lock_guard<std::mutex> lock(orderMu_);
  finished_.insert(index);
  // If chunk 1 finishes before 0, it waits in finished_; when 0 ends, the loop moves past both to
  // 2 and hands over what 2 has held so far, and deliver() then passes its later utterances
  // straight on.
  while (finished_.erase(nextToDeliver_) > 0) {
    ++nextToDeliver_;
    auto held = held_.find(nextToDeliver_);
    if (held == held_.end()) continue;
    if (!stopDelivering_) {
      for (Utterance& u : held->second) sink_(std::move(u));
    }
    held_.erase(held);
  }
}

}  // namespace orvo::sphinx
