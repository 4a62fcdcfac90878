// Decoding in child processes: a host process holds the loaded model and
// forks one short-lived process per chunk.
//
// Why processes: the recognizers of libvosk were seen to give a word or two
// differently over ten minutes depending on which thread had decoded which
// chunks before (a chunk decoded twice on one thread gives the same text; a
// chunk decoded by a fresh recognizer on a thread with another history may
// not), also with every decode serialised under one lock, so the cause is
// state that the library leaves behind in its thread and heap, not a data
// race. A process forked from the host for each chunk starts from the same
// state every time: the text of a chunk depends on the chunk alone, so on
// neither the worker count nor the scheduling. It also bounds memory (all of
// a chunk's memory goes when its process ends, the model's pages stay shared
// with the host) and contains the library's failures (an abort or a crash
// ends the chunk's process, and the analysis fails with an error record).
//
// Each chunk's process makes a fresh recognizer. With a model whose graph
// comes in two parts that the library composes on the fly, a fresh
// recognizer spends about 0.6 s of a 6 s chunk filling the composition's
// cache, and a recognizer warmed in the host and forked for every chunk
// was no faster on 15 decoders while the processes' copies of the cache
// pages took the summed proportional set size from 544 MB to 708 MB. With
// the static graph that scripts/setup-vosk.py composes (graph/HCLG.fst,
// read once by the host, its pages shared by every decoding process)
// there is no such cache: a 10-minute input takes about 2.4 s on 15
// cores instead of 11 s, in about 330 MB in all.
//
// The host is started by the analysing process at the start of an analysis
// (this executable run again, see kHostArgv0) and does
// nothing but load the model, then fork a decoding process for each
// request; it and its children end with the analysing process
// (PR_SET_PDEATHSIG) or when the host is destroyed.
#ifndef ORVO_PLATFORM_LINUX_VOSK_RECOGNIZER_HOST_H_
#define ORVO_PLATFORM_LINUX_VOSK_RECOGNIZER_HOST_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/status.h"
#include "platform/linux/sphinx/decoder_pool.h"
#include "platform/linux/vosk/vosk_decoder.h"
#include "posix/unique_fd.h"

namespace orvo::vosk {

// Whether this process's own RLIMIT_AS and RLIMIT_DATA leave room for
// loading the model of `files` and decoding one chunk with it (measured
// needs; see the definition). A failure says "内存不足" and names the
// limit. The limits hold for each process alone, so a process forked now
// has the same answer.
Status roomForVoskModel(const VoskModelFiles& files);

// How long a process of the host may take to load the library and the
// model before it is ended.
inline constexpr unsigned kLoadWatchdogSeconds = 120;

// The host is this executable run again with argv[0] set to kHostArgv0
// (and the model, the rate, the decoder settings and the library paths
// after it): an initialiser of recognizer_host.cc sees that before main()
// and runs the host, which never returns.
inline constexpr const char* kHostArgv0 = "orvo-speech-transcriber (vosk host)";

class RecognizerHost final {
 public:
  // Forks the host, which loads the library (from `libraryPaths`) and the
  // model. Returns at once; ready() waits for the load.
  static StatusOr<std::unique_ptr<RecognizerHost>> start(
      const VoskModelFiles& files, std::vector<std::string> libraryPaths,
      VoskDecoderSettings settings);
  // Ends the host and its decoding processes and reaps the host.
  ~RecognizerHost();
  RecognizerHost(const RecognizerHost&) = delete;
  RecognizerHost& operator=(const RecognizerHost&) = delete;

  // Waits until the host has loaded the library and the model: OK, or what
  // went wrong (without kVoskLoadFailed and the locale). Thread-safe; the
  // answer is kept.
  Status ready();

  // Decodes `chunk` in a process of its own: `emit` gets each utterance
  // in order. Fails when the process fails or ends without finishing, or
  // soon after `stop` becomes true. Thread-safe: several chunks may be
  // decoded at once, each in its own process.
  Status decode(const sphinx::AudioChunk& chunk,
                const std::function<void(sphinx::Utterance)>& emit,
                const std::atomic<bool>& stop);

 private:
  RecognizerHost(pid_t pid, posix::UniqueFd control)
      : pid_(pid), control_(std::move(control)) {}

  pid_t pid_;
  posix::UniqueFd control_;  // socket to the host; requests are sent under mu_
  std::mutex mu_;
  bool answered_ = false;
  bool reaped_ = false;  // the host ended before it answered, and was reaped
  Status loaded_;
};

// A ChunkDecoder of the pool that decodes on a host.
class HostedChunkDecoder final : public sphinx::ChunkDecoder {
 public:
  explicit HostedChunkDecoder(std::shared_ptr<RecognizerHost> host) : host_(std::move(host)) {}
  Status decode(const sphinx::AudioChunk& chunk,
                const std::function<void(sphinx::Utterance)>& emit,
                const std::atomic<bool>& stop) override {
    return host_->decode(chunk, emit, stop);
  }

 private:
  std::shared_ptr<RecognizerHost> host_;
};

}  // namespace orvo::vosk

#endif  // ORVO_PLATFORM_LINUX_VOSK_RECOGNIZER_HOST_H_
