// Fuzz target: opening and decoding a media file through our reader.
//
// The input is written to a temporary file and handed to the FFmpeg media reader as a path: containerDuration,
// openAudioFile, sampleRate, length, openPcm(16000) and reads of the whole
// audio, up to a budget of samples so that one input stays quick.
//
// Checked: no crash, leak or undefined behaviour in our code; every failure
// has a description that makes a writable error record; an opened file has
// a plausible rate and a length of at least 0; a read never returns more
// than asked for, and after the end (or a failure) the reader keeps saying
// so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/media.h"
#include "fuzz_support.h"
#include "output/error_codes.h"
#include "output/json_writer.h"
#include "platform/linux/media/ffmpeg_media.h"

namespace orvo::fuzz {
namespace {

// Two minutes at 16 kHz.
constexpr std::size_t kSampleBudget = 16000 * 120;
constexpr std::size_t kChunk = 4096;

std::string* tempPath = nullptr;
std::string* tempDir = nullptr;

void removeTempFiles() {
  if (tempPath) ::unlink(tempPath->c_str());
  if (tempDir) ::rmdir(tempDir->c_str());
}

void checkFailure(const Status& status) {
  ORVO_FUZZ_CHECK(!status.ok(), "a failure without an error");
  ORVO_FUZZ_CHECK(!status.description().empty(), "empty description");
  const std::string message =
      std::string(errors::kTranscriptionFailedPrefix) + status.description();
  ORVO_FUZZ_CHECK(formatRecordLine(errorRecord(errors::kTranscriptionFailed, message)),
                  status.description());
}

void writeInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(tempPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ORVO_FUZZ_CHECK(fd >= 0, *tempPath);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    ORVO_FUZZ_CHECK(n > 0, *tempPath);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void readAll(PcmReader& reader) {
  std::vector<std::int16_t> buffer(kChunk);
  std::size_t total = 0;
  // Vary the request size a little, so that reads end inside frames.
  std::size_t ask = kChunk;
  while (total < kSampleBudget) {
    StatusOr<std::size_t> got = reader.read(buffer.data(), ask);
    if (!got.ok()) {
      checkFailure(got.status());
      StatusOr<std::size_t> again = reader.read(buffer.data(), ask);
      ORVO_FUZZ_CHECK(!again.ok(), "a read after a failure succeeded");
      return;
    }
    ORVO_FUZZ_CHECK(got.value() <= ask, "read more than asked for");
    if (got.value() == 0) {
      StatusOr<std::size_t> again = reader.read(buffer.data(), ask);
      ORVO_FUZZ_CHECK(again.ok() && again.value() == 0, "audio after its end");
      return;
    }
    total += got.value();
    ask = ask == kChunk ? 1000 : kChunk;
  }
}

}  // namespace
}  // namespace orvo::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace orvo::fuzz;
  // ORVO_FUZZ_TMPDIR (fuzz/run.sh sets it to a folder of the build, which it
  // empties, so that the file of a crashed run does not stay behind), else
  // a memory file system, else the usual temporary folder.
  const char* base = std::getenv("ORVO_FUZZ_TMPDIR");
  if (base == nullptr && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
  if (base == nullptr) base = std::getenv("TMPDIR");
  if (base == nullptr) base = "/tmp";
  std::string pattern = std::string(base) + "/orvo-fuzz-media-XXXXXX";
  ORVO_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, pattern);
  tempDir = new std::string(pattern);
  tempPath = new std::string(pattern + "/input");
  std::atexit(removeTempFiles);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::fuzz;
  writeInput(data, size);
  static const std::unique_ptr<orvo::MediaReader> reader = orvo::media::makeFfmpegMediaReader();

  (void)reader->containerDuration(*tempPath);
  orvo::StatusOr<std::unique_ptr<orvo::AudioFile>> file = reader->openAudioFile(*tempPath);
  if (!file.ok()) {
    checkFailure(file.status());
    return 0;
  }
  orvo::AudioFile& audio = *file.value();
  const double rate = audio.sampleRate();
  ORVO_FUZZ_CHECK(std::isfinite(rate) && rate > 0, std::to_string(rate));
  ORVO_FUZZ_CHECK(audio.length() >= 0, "negative length");

  orvo::StatusOr<std::unique_ptr<orvo::PcmReader>> pcm = audio.openPcm(16000);
  if (!pcm.ok()) {
    checkFailure(pcm.status());
    return 0;
  }
  readAll(*pcm.value());
  return 0;
}
