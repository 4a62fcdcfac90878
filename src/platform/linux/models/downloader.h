// Resumable downloads into a .part file with libcurl.
#ifndef ORVO_PLATFORM_LINUX_MODELS_DOWNLOADER_H_
#define ORVO_PLATFORM_LINUX_MODELS_DOWNLOADER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/status.h"
#include "platform/linux/models/catalog.h"

namespace orvo::models {

// Initialises libcurl's global state once for the process (later calls do
// nothing). Call at start, before other threads exist; a download that
// finds it not done does it itself.
void initializeDownloads();

// Whether a redirect from `fromUrl` to `toUrl` may be followed: https only
// to https, http to http or https, nothing else.
bool redirectAllowed(std::string_view fromUrl, std::string_view toUrl);

// At most this many redirects are followed for one file.
inline constexpr int kMaxRedirects = 5;

struct DownloadJob {
  std::string url;
  // The size the catalogue announces; the download never keeps more bytes.
  std::optional<std::uint64_t> expectedSize;
  DownloadLimits limits;
  // PEM file of trusted certificates; empty: the system's.
  std::string caFile;
  // Called with the bytes now in the file and the file's whole size when
  // known (from the job or the server).
  std::function<void(std::uint64_t have, std::optional<std::uint64_t> total)>
      onProgress;
  // Set from any thread to stop the transfer; may be null.
  const std::atomic<bool>* cancelled = nullptr;
};

// Brings the file open at `fd` (the .part file, locked by the caller) to
// the whole content at job.url: keeps the bytes already there and asks for
// the rest with a range request; a server that answers 200 instead has the
// file restarted from zero, and one that answers 416 leaves the file as it
// is, to be checked like a finished download. With an expectedSize, a file
// already of that size is left as it is without any request, and a larger
// one is restarted.
//
// Fails, with a short Chinese description naming the URL, on HTTP errors,
// refused connections, stalls (no byte for limits.lowSpeedTimeoutSeconds),
// more bytes than announced, refused or too many redirects, cancellation,
// and write errors. The bytes received before a failure stay in the file,
// so that a later call resumes. The content is not verified here.
Status downloadToFile(const DownloadJob& job, int fd);

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_DOWNLOADER_H_
