/*
 * Fetches a URL into an already open file, continuing after the bytes the file holds.
 * downloadToFile() runs one libcurl request per redirect hop, each with a fresh Transfer that the
 * callbacks share through a user pointer. onBody() asks decide() at the first body byte whether
 * the response is file content, then writes it at its offset under a size limit; onTransferInfo()
 * ends cancelled or stalled transfers. A callback that knows the exact reason leaves it in
 * Transfer::failure, which takes precedence over libcurl's own code. Content is never verified, so
 * success means only that the transfer ended acceptably.
 */
#include "platform/linux/models/downloader.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "posix/file_io.h"
#include "posix/posix_error.h"

namespace orvo::models {
namespace {

// When neither the catalogue nor the server gives a size.
constexpr std::uint64_t kUnannouncedSizeLimit = std::uint64_t{16} << 30;

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct CurlUrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// The URL's scheme in lower case (libcurl's parser), or "" when `url` is no
// absolute URL.
std::string schemeOf(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlCleanup> parsed(curl_url());
  // The copy supplies the terminating NUL that a string_view need not have.
  // CURLU_NON_SUPPORT_SCHEME lets the parser accept schemes libcurl cannot fetch, so a refused
  // redirect can still be described by its scheme.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return {};
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return {};
  // curl_url_get() allocates the text, so the caller owns it and must release it with curl_free().
  std::unique_ptr<char, CurlFree> scheme(raw);
  return scheme.get();
}

// The one conversion of libcurl's codes into a description.
Status curlError(CURLcode code, const std::string& url) {
  std::string reason;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      reason = "无法连接服务器";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      reason = "无法解析主机名";
      break;
    // Also used directly by onTransferInfo(), so a stall reads the same whether it or libcurl
    // notices it first.
    case CURLE_OPERATION_TIMEDOUT:
      reason = "服务器长时间没有响应";
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      reason = "连接中断";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      reason = "安全连接失败";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      reason = "不支持的网址协议";
      break;
    case CURLE_URL_MALFORMAT:
      reason = "网址格式错误";
      break;
    case CURLE_FILE_COULDNT_READ_FILE:
      reason = "无法读取文件";
      break;
    // Reached on cancellation only: a stall aborts through the same callback but sets
    // Transfer::failure, which is returned before the code is converted.
    case CURLE_ABORTED_BY_CALLBACK:
      reason = "下载已取消";
      break;
    default:
      reason = std::string("网络错误：") + curl_easy_strerror(code);
      break;
  }
  return Status::Error("下载失败（" + reason + "）：" + url);
}

// State of one request/response.
struct Transfer {
  // Borrowed from the caller of downloadToFile() and not closed here.
  int fd = -1;
  CURL* curl = nullptr;
  bool isFile = false;
  std::uint64_t offset = 0;  // bytes in the file before this response
  std::uint64_t received = 0;
  std::optional<std::uint64_t> expectedSize;
  std::optional<std::uint64_t> total;  // the file's whole size, when known
  // Highest file size that onBody() lets the file reach. decide() lowers it to the expected size
  // or, failing that, to the size the server announces.
  std::uint64_t limit = kUnannouncedSizeLimit;
  // Set once decide() has run. Still false after the transfer when no body byte arrived, in which
  // case downloadToFile() reads the status itself.
  bool decided = false;
  // False for redirect and error bodies, which onBody() consumes without writing.
  bool keepBody = false;
  long status = 0;
  // From the Content-Range header of a 206 (readContentRange).
  std::optional<std::uint64_t> rangeStart;
  std::optional<std::uint64_t> rangeTotal;
  // Why a callback stopped the transfer.
  Status failure;
  const DownloadJob* job = nullptr;
  std::string url;  // of this request
  // When a byte last arrived (or the request started).
  std::chrono::steady_clock::time_point lastByteAt;
  // The received count at the previous onTransferInfo() call; a change means that bytes arrived in
  // between.
  curl_off_t lastCount = 0;
};

// A whole decimal number of `text`, or nullopt.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars() takes no sign or leading space and reports overflow as an error. Requiring `stop`
  // to be the end rejects trailing text, so "12a", "*" and an empty text all give nullopt.
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The first byte and the whole size that the response's Content-Range
// names ("bytes START-END/TOTAL"); each nullopt when absent or unreadable.
void readContentRange(Transfer& t) {
  struct curl_header* header = nullptr;
  // Request -1 selects the last response of the handle. The value belongs to the handle, so the
  // views into it are not kept beyond this function.
  if (curl_easy_header(t.curl, "Content-Range", 0, CURLH_HEADER, -1, &header) !=
      CURLHE_OK) {
    return;
  }
  std::string_view value = header->value;
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() ||
      !curl_strnequal(value.data(), kUnit.data(), kUnit.size())) {
    return;
  }
  value.remove_prefix(kUnit.size());
  std::size_t dash = value.find('-');
  std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return;
  }
  t.rangeStart = parseNumber(value.substr(0, dash));
  t.rangeTotal = parseNumber(value.substr(slash + 1));
}

void report(const Transfer& t) {
  if (t.job->onProgress) t.job->onProgress(t.offset + t.received, t.total);
}

// Decides, at the first byte of a body, whether it is the file's content.
bool decide(Transfer& t) {
  // Set before any return, so the decision is made once per response. Each path that returns false
  // has filled in t.failure first.
  t.decided = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  // Stays -1 when the server announces no length, for example with a chunked body.
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (!t.isFile && t.status == 206) readContentRange(t);
  if (t.isFile || t.status == 206) {
    // A missing or unreadable Content-Range counts as a mismatch too, because an empty optional
    // differs from any number. Appending bytes from another position would corrupt the file.
    if (!t.isFile && t.offset > 0 && t.rangeStart != t.offset) {
      t.failure = Status::Error("下载失败（服务器返回的数据范围不符）：" +
                                t.url);
      return false;
    }
    if (!t.isFile && t.rangeTotal) {
      t.total = t.rangeTotal;
    } else if (length >= 0) {
      // The length of a partial response covers only the rest: 300 bytes present and 700 announced
      // make a total of 1000.
      t.total = t.offset + static_cast<std::uint64_t>(length);
    }
  } else if (t.status == 200) {
    // The server ignored the range: the body is the whole file.
    if (t.offset > 0) {
      if (::ftruncate(t.fd, 0) != 0) {
        t.failure = posix::fileError("写入文件", "下载的临时文件", errno);
        return false;
      }
      // Later writes and progress are computed from offset, so they now start at byte 0. The
      // `have` of downloadToFile() keeps its old value, which is harmless because a 200 ends the
      // hop loop.
      t.offset = 0;
    }
    if (length >= 0) t.total = static_cast<std::uint64_t>(length);
  } else {
    // Redirects and errors: their bodies are not the file.
    t.keepBody = false;
    // True lets the transfer finish normally, so that downloadToFile() can act on the status
    // instead of on a write error.
    return true;
  }
  t.keepBody = true;
  if (t.expectedSize) {
    t.limit = *t.expectedSize;
    // Compared before any byte of this body is written: with 1000 bytes expected and 900
    // announced, the transfer stops here.
    if (t.total && *t.total != *t.expectedSize) {
      t.failure = Status::Error("下载失败（服务器报告的大小 " +
                                std::to_string(*t.total) + " 字节与预期的 " +
                                std::to_string(*t.expectedSize) +
                                " 字节不符）：" + t.url);
      return false;
    }
    t.total = t.expectedSize;
  } else if (t.total) {
    t.limit = *t.total;
  }
  return true;
}

// libcurl calls this for each piece of body. Returning the full length means the piece was
// consumed; CURL_WRITEFUNC_ERROR aborts the transfer, and t->failure is set on each such return.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (!t->decided && !decide(*t)) return CURL_WRITEFUNC_ERROR;
  if (!t->keepBody) return length;
  // Checked before writing, so the file never grows past the limit. With offset 300, 600 received,
  // a piece of 200 and a limit of 1000, the sum is 1100: the piece is dropped and the file stays
  // at 900 bytes.
  if (t->offset + t->received + length > t->limit) {
    t->failure = Status::Error("下载失败（服务器发送的数据超过了预期的 " +
                               std::to_string(t->limit) + " 字节）：" +
                               t->url);
    return CURL_WRITEFUNC_ERROR;
  }
  // The position is passed explicitly, so neither the descriptor's current file position nor an
  // earlier truncation affects where the piece lands.
  if (int err = posix::writeAllAt(t->fd, std::string_view(data, length),
                                  static_cast<off_t>(t->offset + t->received))) {
    t->failure = posix::fileError("写入下载的文件", t->url, err);
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += length;
  report(*t);
  return length;
}

// Checks for cancellation and for a stall: libcurl's own low-speed check
// averages over several seconds, so after a burst it notices a stall late.
int onTransferInfo(void* user, curl_off_t, curl_off_t received, curl_off_t,
                   curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // No failure is set here, so the abort reaches curlError() as CURLE_ABORTED_BY_CALLBACK and is
  // described as a cancellation.
  if (t->job->cancelled && t->job->cancelled->load()) return 1;
  auto now = std::chrono::steady_clock::now();
  if (received != t->lastCount) {
    t->lastCount = received;
    t->lastByteAt = now;
    return 0;
  }
  // The clock starts before the request, so waiting for the first byte counts as well.
  if (now - t->lastByteAt >
      std::chrono::duration<double>(t->job->limits.lowSpeedTimeoutSeconds)) {
    t->failure = curlError(CURLE_OPERATION_TIMEDOUT, t->url);
    return 1;
  }
  return 0;
}

std::once_flag gCurlInit;

}  // namespace

void initializeDownloads() {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares schemes only, not hosts. An unparsable URL has the scheme "", which matches no branch,
// and a redirect away from a file URL is refused too.
bool redirectAllowed(std::string_view fromUrl, std::string_view toUrl) {
  std::string from = schemeOf(fromUrl);
  std::string to = schemeOf(toUrl);
  if (from == "https") return to == "https";
  if (from == "http") return to == "http" || to == "https";
  return false;
}

Status downloadToFile(const DownloadJob& job, int fd) {
  initializeDownloads();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return posix::fileError("读取下载的文件", job.url, errno);
  // The current size is the resume point; it is correct only if the existing bytes are a prefix of
  // the wanted content.
  std::uint64_t have = static_cast<std::uint64_t>(st.st_size);
  if (job.expectedSize && have > *job.expectedSize) {
    if (::ftruncate(fd, 0) != 0) return posix::fileError("写入下载的文件", job.url, errno);
    have = 0;
  }
  if (job.expectedSize && have == *job.expectedSize) {
    // Reports once even without a transfer, so the caller still sees the file as complete.
    if (job.onProgress) job.onProgress(have, job.expectedSize);
    return Status::Ok();
  }

  CurlHandle curl(curl_easy_init());
  if (!curl) return Status::Error("下载失败（无法初始化网络库）：" + job.url);
  CURL* c = curl.get();

  std::string url = job.url;
  // Hop 0 is the original request, so a limit of 5 redirects allows six requests. A redirect
  // answered to the sixth ends the loop with the error below.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    Transfer t;
    t.fd = fd;
    t.curl = c;
    t.isFile = schemeOf(url) == "file";
    t.offset = have;
    t.expectedSize = job.expectedSize;
    t.total = job.expectedSize;
    t.job = &job;
    t.url = url;
    t.lastByteAt = std::chrono::steady_clock::now();
    std::string range = std::to_string(have) + "-";

    // Clears the options of the previous hop, including pointers to its destroyed Transfer, while
    // libcurl keeps its open connections for reuse.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http,file");
    // Redirects are followed below, one hop at a time, by redirectAllowed().
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                     schemeOf(url) == "http" ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    // Keeps libcurl from using signals for timeouts, which would be unsuitable in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "orvo-speech-transcriber");
    // Rounded up so that a tiny positive timeout does not become 0, which libcurl reads as its own
    // default.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::ceil(job.limits.connectTimeoutSeconds * 1000)));
    // Coarser backup to onTransferInfo(): libcurl takes whole seconds here, so 2.5 becomes 3, and
    // at least 1 is passed because 0 would turn the check off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(std::ceil(job.limits.lowSpeedTimeoutSeconds))));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // A callback of our own replaces libcurl's progress meter, which would
    // print; it only checks for cancellation.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (!job.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, job.caFile.c_str());
    // An empty file needs no range, so the server can answer with a plain 200.
    if (have > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());

    CURLcode code = curl_easy_perform(c);
    // Must precede the check of `code`, which would report only a generic write error or an abort.
    if (!t.failure.ok()) return t.failure;
    if (!t.decided) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
    if (code == CURLE_BAD_DOWNLOAD_RESUME && t.isFile && have > 0) {
      // A local file no longer than the part: check it as it is.
      return Status::Ok();
    }
    if (code != CURLE_OK) return curlError(code, url);

    // File URLs have no HTTP status, so they finish before the status checks. With no bytes
    // received onBody() reported nothing, hence the single report here.
    if (t.isFile) {
      if (t.received == 0 && job.onProgress) job.onProgress(have, t.total);
      return Status::Ok();
    }
    if (t.status == 200 || t.status == 206) {
      if (!t.decided) {
        // An empty body.
        if (t.status == 200 && have > 0 && ::ftruncate(fd, 0) != 0) {
          return posix::fileError("写入下载的文件", job.url, errno);
        }
        if (job.onProgress) job.onProgress(t.status == 200 ? 0 : have, t.total);
      }
      return Status::Ok();
    }
    // The usual answer when the file is already complete: with 1000 bytes present, the range
    // "1000-" starts past the end. Without a range sent, 416 is an ordinary error.
    if (t.status == 416 && have > 0) return Status::Ok();
    if (t.status >= 300 && t.status < 400) {
      char* location = nullptr;
      // libcurl gives the target as an absolute URL, even for a relative Location header. The text
      // belongs to the handle, so it is copied before the next reset.
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) {
        return Status::Error("下载失败（HTTP " + std::to_string(t.status) +
                             "）：" + url);
      }
      std::string next = location;
      if (!redirectAllowed(url, next)) {
        return Status::Error("下载失败（拒绝从 " + schemeOf(url) + " 重定向到 " +
                             (schemeOf(next).empty() ? next : schemeOf(next)) +
                             "）：" + url);
      }
      url = next;
      continue;
    }
    return Status::Error("下载失败（HTTP " + std::to_string(t.status) + "）：" +
                         url);
  }
  return Status::Error("下载失败（重定向次数过多）：" + job.url);
}

}  // namespace orvo::models
