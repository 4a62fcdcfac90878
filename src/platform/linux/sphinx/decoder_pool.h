// Decoding chunks of audio on a pool of worker threads, one decoder each,
// with the results handed on in the order of the audio.
#ifndef ORVO_PLATFORM_LINUX_SPHINX_DECODER_POOL_H_
#define ORVO_PLATFORM_LINUX_SPHINX_DECODER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/status.h"
#include "platform/linux/sphinx/audio_chunker.h"
#include "platform/linux/sphinx/sphinx_decoder.h"

namespace orvo::sphinx {

using DecoderFactory =
    std::function<StatusOr<std::unique_ptr<ChunkDecoder>>()>;

// Chunks go in with submit(), in the order of the audio. Each worker
// builds its own decoder with the factory when it starts (so models load
// side by side), then decodes queued chunks. Utterances reach the sink in
// chunk order: those of the earliest unfinished chunk as soon as they are
// decoded, those of later chunks once every earlier chunk is done.
//
// Workers start only when there is work for them: the first in start(),
// another whenever a chunk is queued while every worker is busy, up to
// maxWorkers, but only once the first has built its decoder (so that the
// first load, which decides when the first result comes, runs alone). A
// short input thus never loads a second model.
//
// Memory: at most maxWorkers chunks wait in the queue; submit() blocks
// while it is full.
//
// Failure: the first failure (a decoder that cannot be built or a chunk
// that cannot be decoded) stops the pool: the chunks being decoded are
// abandoned, later ones are not decoded, no more utterances reach the
// sink, submit() answers false and finish() returns that failure.
//
// Thread-safety: start(), submit() and finish() are called from one
// thread. The sink is called from the workers, one call at a time.
class DecoderPool final {
 public:
  using Sink = std::function<void(Utterance)>;

  // REQUIRES: maxWorkers >= 1. `factory` and `sink` must stay callable
  // until finish() has returned or the pool is destroyed.
  DecoderPool(DecoderFactory factory, int maxWorkers, Sink sink);
  // Stops the workers (they finish their current chunk) and joins them.
  ~DecoderPool();
  DecoderPool(const DecoderPool&) = delete;
  DecoderPool& operator=(const DecoderPool&) = delete;

  // Starts the first worker.
  void start();
  // Queues the next chunk. False once the pool has failed.
  bool submit(AudioChunk chunk);
  // Stops the pool as a failure with `reason` (unless it has already
  // failed): nothing more is decoded or delivered.
  void cancel(Status reason);
  // No more chunks: waits until every queued chunk is decoded and its
  // utterances delivered, and joins the workers. The pool's failure, if
  // it failed.
  Status finish();

  // Workers started so far.
  int workersStarted() const;

 private:
  struct Job {
    std::size_t index;
    AudioChunk chunk;
  };

  void joinAll();
  void growLocked();
  void spawnLocked();
  void workerMain();
  void failLocked(Status error);
  void deliver(std::size_t index, Utterance utterance);
  void chunkDone(std::size_t index);

  DecoderFactory factory_;
  const std::size_t maxWorkers_;
  Sink sink_;

  mutable std::mutex mu_;
  std::condition_variable workReady_;
  std::condition_variable spaceFree_;
  std::deque<Job> queue_;
  std::vector<std::thread> workers_;
  std::size_t joined_ = 0;  // workers_[0, joined_) have been joined
  std::size_t idleWorkers_ = 0;  // loading their model or waiting for work
  std::size_t nextIndex_ = 0;
  // Set with failed_, for the decoders to stop early.
  std::atomic<bool> stopping_{false};
  bool firstBuilt_ = false;
  bool closed_ = false;
  bool failed_ = false;
  Status error_;

  // Ordering of the results; separate from mu_ so that the sink never
  // runs under the queue's lock.
  std::mutex orderMu_;
  std::size_t nextToDeliver_ = 0;
  std::set<std::size_t> finished_;
  std::map<std::size_t, std::vector<Utterance>> held_;
  bool stopDelivering_ = false;
};

}  // namespace orvo::sphinx

#endif  // ORVO_PLATFORM_LINUX_SPHINX_DECODER_POOL_H_
