/*
 * Reads the sample rate from an acoustic model's parameter file, recognises ARPA language models
 * by their first bytes and rewrites them in the n-gram library's binary form. The functions are
 * independent of each other: the reading ones answer with a default or false when a file cannot be
 * used, while the conversion reports a Status.
 */
#include "platform/linux/models/model_files.h"

#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "platform/linux/models/file_tree.h"
#include "platform/linux/sphinx/sphinx_library.h"
#include "posix/file_io.h"

namespace orvo::models {
namespace {

constexpr std::size_t kMaxFeatParamsBytes = 64 << 10;

// The model keeps its own reference to the log-math table, so each owner
// frees its own.
struct LogmathFree {
  void operator()(logmath_t* l) const { logmath_free(l); }
};
struct NgramFree {
  void operator()(ngram_model_t* m) const { ngram_model_free(m); }
};

// The first occurrence of `flag` decides, and the next word is its value. That word must be a
// number as a whole: "16000" passes, "16000Hz" leaves `used` at 5 of 7 characters and gives
// nullopt, and so does text on which std::stod throws.
std::optional<double> flagValue(const std::string& params, const std::string& flag) {
  std::istringstream in(params);
  std::string word;
  while (in >> word) {
    if (word == flag) {
      std::string value;
      if (!(in >> value)) return std::nullopt;
      try {
        std::size_t used = 0;
        double v = std::stod(value, &used);
        if (used != value.size()) return std::nullopt;
        return v;
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

int readSampleRate(const std::string& acousticModelDir,
                   std::optional<int> fallback) {
  std::string params =
      posix::readSmallFile(joinPath(acousticModelDir, "feat.params"), kMaxFeatParamsBytes)
          .value_or("");
  // The range is tested before the cast to int, and a NaN fails it. A rate outside it counts as
  // missing.
  if (std::optional<double> rate = flagValue(params, "-samprate");
      rate && *rate >= 1000 && *rate <= 192000) {
    return static_cast<int>(*rate);
  }
  if (fallback) return *fallback;
  // An -upperf of 3500 gives 8000; 6800, or no -upperf, gives 16000.
  if (std::optional<double> upper = flagValue(params, "-upperf");
      upper && *upper <= 4000) {
    return 8000;
  }
  return 16000;
}

bool isArpaLanguageModel(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"),
                                             &std::fclose);
  if (!file) return false;
  char buffer[4096];
  std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
  std::string_view head(buffer, n);
  std::size_t start = head.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  // A prefix test: rfind from position 0 can match only there. The marker must begin within the
  // first 4096 bytes.
  return head.substr(start).rfind("\\data\\", 0) == 0;
}

Status convertArpaToBinary(const std::string& arpaPath,
                           const std::string& binaryPath) {
  sphinx::installSilentLog();
  std::unique_ptr<logmath_t, LogmathFree> lmath(logmath_init(1.0001, 0, 0));
  if (!lmath) return Status::Error("语言模型转换失败：内存不足");
  std::unique_ptr<ngram_model_t, NgramFree> model(
      ngram_model_read(nullptr, arpaPath.c_str(), NGRAM_ARPA, lmath.get()));
  if (!model) {
    return Status::Error("语言模型转换失败：无法读取 ARPA 语言模型 " + arpaPath);
  }
  if (ngram_model_write(model.get(), binaryPath.c_str(), NGRAM_BIN) != 0) {
    // A failed write may leave part of a file, which must not be taken for a model later.
    std::remove(binaryPath.c_str());
    return Status::Error("语言模型转换失败：无法写入 " + binaryPath);
  }
  return Status::Ok();
}

}  // namespace orvo::models
