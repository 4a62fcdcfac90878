/*
 * Runs guardLibraryCall over a body that returns and three that throw, checking that the first is
 * run once and that each exception turns into a failed Status whose description is the given text
 * with a reason in full-width brackets.
 */
#include "platform/linux/library_call.h"

#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(GuardLibraryCallTest, ExceptionsBecomeFailures) {
  int calls = 0;
  EXPECT_TRUE(guardLibraryCall("x", [&] { ++calls; }).ok());
  EXPECT_EQ(calls, 1);

  const struct {
    const char* name;
    // Lambdas that capture nothing convert to this plain function pointer.
    void (*body)();
    const char* description;
  } kCases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "无法加载语音识别模型（内存不足）"},
      {"runtime_error", [] { throw std::runtime_error("ERROR (VoskAPI) bad model"); },
       "无法加载语音识别模型（ERROR (VoskAPI) bad model）"},
      {"not an exception", [] { throw 42; }, "无法加载语音识别模型（内部错误）"},
  };
  for (const auto& c : kCases) {
    const Status s = guardLibraryCall("无法加载语音识别模型", c.body);
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.description(), c.description) << c.name;
  }
}

}  // namespace
}  // namespace orvo
