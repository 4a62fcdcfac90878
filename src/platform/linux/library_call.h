// Calling into a recogniser library written in C++ (or C over C++), whose
// failures arrive as exceptions: std::bad_alloc when memory runs out, its
// own error types otherwise. A backend runs each call that may allocate or
// fail through guardLibraryCall, so that the failure becomes a Status the
// command reports ("transcription_failed" and the description) instead of
// an exception that ends the process.
//
// Libraries that end the process themselves (PocketSphinx calls exit() on
// a failed allocation) or abort are beyond any guard here: the process
// entry turns an exit() or std::terminate() into the run's final record
// (app/process_entry.cc); sphinx_library.h catches PocketSphinx's fatal
// errors before they reach exit().
//
// Example:
//   VoskModel* model = nullptr;
//   Status s = guardLibraryCall("无法加载语音识别模型", [&] { model = vosk_model_new(dir); });
//   if (!s.ok()) return s;
#ifndef ORVO_PLATFORM_LINUX_LIBRARY_CALL_H_
#define ORVO_PLATFORM_LINUX_LIBRARY_CALL_H_

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "engine/status.h"

namespace orvo {

// Runs `body`; an exception out of it becomes a failure: `what`, then
// "（内存不足）" for std::bad_alloc or "（<what()>）" for any other
// std::exception ("（内部错误）" for anything else). OK when `body` returned.
template <typename F>
Status guardLibraryCall(std::string_view what, F&& body) noexcept {
  std::string detail;
  try {
    body();
    return Status::Ok();
  } catch (const std::bad_alloc&) {
    detail = "内存不足";
  } catch (const std::exception& e) {
    detail = e.what();
  } catch (...) {
    detail = "内部错误";
  }
  try {
    return Status::Error(std::string(what) + "（" + detail + "）");
  } catch (...) {
    // No memory even for the description.
    return Status::Error("内存不足");
  }
}

}  // namespace orvo

#endif  // ORVO_PLATFORM_LINUX_LIBRARY_CALL_H_
