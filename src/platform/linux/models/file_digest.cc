/*
 * Computes a file's SHA-256 by streaming it through an OpenSSL digest context, so memory use does
 * not depend on the file's size. The descriptor and the context are held by owners that release
 * them on every return path.
 */
#include "platform/linux/models/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "posix/posix_error.h"
#include "posix/unique_fd.h"

namespace orvo::models {
namespace {

using posix::fileError;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

StatusOr<std::string> sha256OfFile(const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fileError("读取文件", path, errno);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // OpenSSL's digest calls return 1 on success; a failed allocation of the context is handled as
  // the same error.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Status::Error("无法计算 SHA-256：" + path);
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return fileError("读取文件", path, errno);
    }
    if (n == 0) break;
    // Only the n bytes just read are hashed; a short read leaves older data behind them in the
    // buffer.
    if (EVP_DigestUpdate(ctx.get(), buffer.data(),
                         static_cast<std::size_t>(n)) != 1) {
      return Status::Error("无法计算 SHA-256：" + path);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return Status::Error("无法计算 SHA-256：" + path);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0xa7 becomes "a7" and 0x05 keeps its leading zero. The 32
    // digest bytes give 64 digits.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace orvo::models
