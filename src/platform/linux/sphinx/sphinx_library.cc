#include "platform/linux/sphinx/sphinx_library.h"

#include <setjmp.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace orvo::sphinx {
namespace {

constexpr std::size_t kMessageCapacity = 512;

// Plain arrays and pointers only: these are written from inside the
// library, possibly just before a jump out of it.
thread_local char tlsLastError[kMessageCapacity];
thread_local sigjmp_buf* tlsFatalExit = nullptr;

void silentLog(void* /*userData*/, err_lvl_t level, const char* format, ...) {
  if (level != ERR_ERROR && level != ERR_FATAL) return;
  // The first message is kept: later ones tend to restate it vaguely
  // ("Failed to read acoustic model").
  if (tlsLastError[0] == '\0') {
    va_list args;
    va_start(args, format);
    std::vsnprintf(tlsLastError, sizeof tlsLastError, format, args);
    va_end(args);
  }
  if (level == ERR_FATAL && tlsFatalExit != nullptr) {
    siglongjmp(*tlsFatalExit, 1);
  }
}

// 'ERROR: "dict.c", line 275: Failed to open ...' -> 'Failed to open ...'.
std::string withoutLocation(std::string message) {
  std::size_t line = message.find("\", line ");
  if (line != std::string::npos) {
    std::size_t colon = message.find(": ", line);
    if (colon != std::string::npos) message.erase(0, colon + 2);
  }
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == ' ' ||
          message.back() == '\r')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

void installSilentLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_logfp(nullptr);
    err_set_callback(silentLog, nullptr);
  });
}

std::string lastLibraryError() { return withoutLocation(tlsLastError); }

void clearLibraryError() { tlsLastError[0] = '\0'; }

bool runGuarded(void (*body)(void*), void* arg) {
  sigjmp_buf env;
  sigjmp_buf* const outer = tlsFatalExit;
  if (sigsetjmp(env, 0) != 0) {
    tlsFatalExit = outer;
    return false;
  }
  tlsFatalExit = &env;
  body(arg);
  tlsFatalExit = outer;
  return true;
}

Status libraryFailure(std::string_view what) {
  std::string description(what);
  std::string detail = lastLibraryError();
  if (!detail.empty()) description += "（" + detail + "）";
  return Status::Error(std::move(description));
}

StatusOr<ConfigPtr> makeConfig(
    const std::vector<std::pair<std::string, std::string>>& options) {
  installSilentLog();
  clearLibraryError();
  // The parser copies the values and refuses a name given twice: a later
  // value replaces an earlier one here. argv[0] stands for a program name.
  std::vector<std::string> args = {"orvo"};
  for (const auto& [name, value] : options) {
    auto earlier = std::find(args.begin() + 1, args.end(), name);
    while (earlier != args.end() &&
           (earlier - args.begin()) % 2 == 0) {  // a value, not a name
      earlier = std::find(earlier + 1, args.end(), name);
    }
    if (earlier != args.end()) {
      *(earlier + 1) = value;
      continue;
    }
    args.push_back(name);
    args.push_back(value);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  cmd_ln_t* config = nullptr;
  auto parse = [&] {
    config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()),
                            argv.data(), TRUE);
  };
  if (!runGuarded(parse) || config == nullptr) {
    return libraryFailure("识别器选项无效");
  }
  return ConfigPtr(config);
}

}  // namespace orvo::sphinx
