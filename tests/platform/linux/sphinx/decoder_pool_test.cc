#include "platform/linux/sphinx/decoder_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvo::sphinx {
namespace {

// A chunk's number travels in its startSample. The fake decoder emits
// "<n>a" and "<n>b" for chunk n, running `between` after the first.
class FakeDecoder final : public ChunkDecoder {
 public:
  explicit FakeDecoder(std::function<Status(std::int64_t)> between)
      : between_(std::move(between)) {}
  Status decode(const AudioChunk& chunk,
                const std::function<void(Utterance)>& emit,
                const std::atomic<bool>& /*stop*/) override {
    const std::string n = std::to_string(chunk.startSample);
    emit({n + "a", static_cast<double>(chunk.startSample), 1});
    Status s = between_(chunk.startSample);
    if (!s.ok()) return s;
    emit({n + "b", static_cast<double>(chunk.startSample) + 0.5, 1});
    return Status::Ok();
  }

 private:
  std::function<Status(std::int64_t)> between_;
};

AudioChunk numbered(std::int64_t n) {
  AudioChunk c;
  c.startSample = n;
  c.samples.assign(10, 0);
  return c;
}

// What reached the sink, with a way to wait for something to arrive.
class Received {
 public:
  void add(const Utterance& u) {
    std::lock_guard<std::mutex> lock(mu_);
    texts_.push_back(u.text);
    cv_.notify_all();
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// A latch that a decoder can wait on.
class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

DecoderFactory fakes(std::function<Status(std::int64_t)> between) {
  return [between]() -> StatusOr<std::unique_ptr<ChunkDecoder>> {
    return std::unique_ptr<ChunkDecoder>(new FakeDecoder(between));
  };
}

TEST(DecoderPoolTest, DeliversInChunkOrderAndStreamsTheEarliestChunk) {
  Received received;
  Latch laterChunksDone;
  std::vector<std::string> seenWhileChunk0Ran;
  DecoderPool pool(
      fakes([&](std::int64_t n) {
        if (n == 0) {
          // Chunk 0 is still running: its first utterance is already out,
          // chunks 1 and 2 are finished but held back.
          laterChunksDone.wait();
          seenWhileChunk0Ran = received.texts();
        } else if (n == 2) {
          laterChunksDone.open();
        }
        return Status::Ok();
      }),
      3, [&](Utterance u) { received.add(u); });
  pool.start();
  ASSERT_TRUE(pool.submit(numbered(0)));
  ASSERT_TRUE(pool.submit(numbered(1)));
  ASSERT_TRUE(pool.submit(numbered(2)));
  ASSERT_TRUE(pool.finish().ok());

  EXPECT_EQ(seenWhileChunk0Ran, std::vector<std::string>{"0a"});
  EXPECT_EQ(received.texts(),
            (std::vector<std::string>{"0a", "0b", "1a", "1b", "2a", "2b"}));
  // Chunk 0 held its worker while the others finished: at least one more
  // worker ran; whether chunk 2 found a third or the second one free again
  // depends on timing.
  EXPECT_GE(pool.workersStarted(), 2);
  EXPECT_LE(pool.workersStarted(), 3);
}

TEST(DecoderPoolTest, StartsWorkersOnlyForWaitingWork) {
  int built = 0;
  std::mutex mu;
  auto counting = [&]() -> StatusOr<std::unique_ptr<ChunkDecoder>> {
    std::lock_guard<std::mutex> lock(mu);
    ++built;
    return std::unique_ptr<ChunkDecoder>(
        new FakeDecoder([](std::int64_t) { return Status::Ok(); }));
  };
  {
    Received received;
    DecoderPool pool(counting, 8, [&](Utterance u) { received.add(u); });
    pool.start();
    ASSERT_TRUE(pool.submit(numbered(0)));
    ASSERT_TRUE(pool.finish().ok());
    EXPECT_EQ(pool.workersStarted(), 1);
    EXPECT_EQ(received.texts(), (std::vector<std::string>{"0a", "0b"}));
  }
  EXPECT_EQ(built, 1);

  // Every decoder blocked: each new chunk needs a new worker, up to the
  // limit, and the queue holds the rest.
  Latch release;
  Received received;
  DecoderPool pool(
      fakes([&](std::int64_t) {
        release.wait();
        return Status::Ok();
      }),
      3, [&](Utterance u) { received.add(u); });
  pool.start();
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(pool.submit(numbered(n)));
  EXPECT_EQ(pool.workersStarted(), 3);
  release.open();
  for (int n = 5; n < 9; ++n) ASSERT_TRUE(pool.submit(numbered(n)));
  ASSERT_TRUE(pool.finish().ok());
  EXPECT_EQ(pool.workersStarted(), 3);
  std::vector<std::string> expected;
  for (int n = 0; n < 9; ++n) {
    expected.push_back(std::to_string(n) + "a");
    expected.push_back(std::to_string(n) + "b");
  }
  EXPECT_EQ(received.texts(), expected);
}

TEST(DecoderPoolTest, ADecoderThatCannotBeBuiltFailsThePool) {
  Received received;
  DecoderPool pool(
      []() -> StatusOr<std::unique_ptr<ChunkDecoder>> {
        return Status::Error("无法加载语音识别模型：测试");
      },
      4, [&](Utterance u) { received.add(u); });
  pool.start();
  bool accepted = true;
  // The queue fills up and the failure stops the feeding.
  for (int n = 0; n < 100 && accepted; ++n) accepted = pool.submit(numbered(n));
  EXPECT_FALSE(accepted);
  Status s = pool.finish();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.description(), "无法加载语音识别模型：测试");
  EXPECT_TRUE(received.texts().empty());
}

TEST(DecoderPoolTest, AFailedChunkStopsDeliveryAtIt) {
  Received received;
  DecoderPool pool(fakes([](std::int64_t n) {
                     return n == 1 ? Status::Error("语音识别失败") : Status::Ok();
                   }),
                   1, [&](Utterance u) { received.add(u); });
  pool.start();
  for (int n = 0; n < 3; ++n) {
    if (!pool.submit(numbered(n))) break;
  }
  Status s = pool.finish();
  EXPECT_EQ(s.description(), "语音识别失败");
  // Chunk 1's first utterance was delivered before it failed; nothing
  // after the failure was.
  EXPECT_EQ(received.texts(), (std::vector<std::string>{"0a", "0b", "1a"}));
}

// Decodes until told to stop (or a minute has passed).
class EndlessDecoder final : public ChunkDecoder {
 public:
  explicit EndlessDecoder(Latch& started, bool& sawStop)
      : started_(started), sawStop_(sawStop) {}
  Status decode(const AudioChunk&, const std::function<void(Utterance)>& emit,
                const std::atomic<bool>& stop) override {
    emit({"partial", 0, 1});
    started_.open();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sawStop_ = stop.load();
    return Status::Error("语音识别已中止");
  }

 private:
  Latch& started_;
  bool& sawStop_;
};

TEST(DecoderPoolTest, CancelStopsTheChunksBeingDecoded) {
  Latch started;
  bool sawStop = false;
  Received received;
  DecoderPool pool(
      [&]() -> StatusOr<std::unique_ptr<ChunkDecoder>> {
        return std::unique_ptr<ChunkDecoder>(new EndlessDecoder(started, sawStop));
      },
      1, [&](Utterance u) { received.add(u); });
  pool.start();
  ASSERT_TRUE(pool.submit(numbered(0)));
  started.wait();
  pool.cancel(Status::Error("读取音频失败"));
  EXPECT_EQ(pool.finish().description(), "读取音频失败");
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(received.texts(), std::vector<std::string>{"partial"});
}

TEST(DecoderPoolTest, CancelEndsThePoolWithTheReason) {
  Received received;
  DecoderPool pool(fakes([](std::int64_t) { return Status::Ok(); }), 2,
                   [&](Utterance u) { received.add(u); });
  pool.start();
  pool.cancel(Status::Error("读取音频失败"));
  EXPECT_FALSE(pool.submit(numbered(0)));
  EXPECT_EQ(pool.finish().description(), "读取音频失败");
}

}  // namespace
}  // namespace orvo::sphinx
