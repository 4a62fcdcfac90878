// The process's exit statuses, the whole set it uses.
#ifndef ORVO_OUTPUT_EXIT_STATUS_H_
#define ORVO_OUTPUT_EXIT_STATUS_H_

namespace orvo {

enum class ExitStatus : int {
  kSuccess = 0,  // the command finished
  kFailure = 1,  // the command failed, or the OS is too old
  kUsage = 2,    // the command line is unusable
};

}  // namespace orvo

#endif  // ORVO_OUTPUT_EXIT_STATUS_H_
