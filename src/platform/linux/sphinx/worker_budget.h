// How many decoders to run side by side: one per usable core, as many as
// memory allows.
#ifndef ORVO_PLATFORM_LINUX_SPHINX_WORKER_BUDGET_H_
#define ORVO_PLATFORM_LINUX_SPHINX_WORKER_BUDGET_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/sphinx/sphinx_model.h"

namespace orvo::sphinx {

// The environment variable that may set the number of decoders (a
// positive integer); the usable CPUs and the memory limit still apply.
inline constexpr const char* kDecoderThreadsVariable = "ORVO_DECODER_THREADS";

struct WorkerBudget {
  int usableCpus = 1;
  // Memory the decoders may take, in bytes; nullopt when unknown.
  std::optional<std::int64_t> availableMemory;
  // What one decoder of the model takes, in bytes.
  std::int64_t bytesPerDecoder = 0;
  // From kDecoderThreadsVariable; nullopt when unset or not a positive
  // integer.
  std::optional<int> requested;
};

// At least 1: the requested count (at most the usable CPUs) or else the
// usable CPUs, lowered to what the memory holds.
int workerCount(const WorkerBudget& budget);

// Parsers of the kernel's files, exposed for tests.
// cgroup v2 cpu.max ("max 100000", "150000 100000"): quota / period, or
// nullopt when unlimited or malformed.
std::optional<double> parseCgroupCpuMax(std::string_view text);
// /proc/meminfo: MemAvailable in bytes.
std::optional<std::int64_t> parseMemAvailable(std::string_view meminfo);
// cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us: quota / period, or
// nullopt when unlimited (-1) or malformed.
std::optional<double> parseCgroupV1Quota(std::string_view quota,
                                         std::string_view period);
// /proc/self/cgroup: the path of the process's cgroup in the hierarchy of
// `controller` (cgroup v1, "4:memory:/a/b" gives "/a/b" for "memory"), or
// with an empty `controller` in the unified hierarchy ("0::/a/b").
std::optional<std::string> parseCgroupPath(std::string_view text,
                                           std::string_view controller);
// A positive integer, or nullopt.
std::optional<int> parseWorkerRequest(const char* text);

// The CPUs this process may run on (sched_getaffinity), lowered to the
// cgroup CPU quota where one is set (rounded up).
int usableCpuCount();

// /proc/self/status: the value of `key` ("VmSize", "VmData") in bytes.
std::optional<std::int64_t> parseProcStatusBytes(std::string_view status,
                                                 std::string_view key);

// MemAvailable, lowered to what the cgroup's memory limit leaves and to
// what the process's RLIMIT_AS and RLIMIT_DATA leave above its current
// address space and data size (less a reserve for the rest of the run);
// nullopt when none of them is known.
std::optional<std::int64_t> availableMemoryBytes();

// MemAvailable, lowered to what the cgroup's memory limit leaves: the
// memory of the machine, shared by every process of the run; nullopt when
// unknown.
std::optional<std::int64_t> availableSystemMemoryBytes();

// What the calling process's own RLIMIT_AS and RLIMIT_DATA leave above its
// current address space (VmSize) and data size (VmData), without any
// reserve; nullopt where there is no limit. These limits hold for each
// process on its own: a child forked now starts with the same room.
struct ProcessLimitRoom {
  std::optional<std::int64_t> addressSpace;
  std::optional<std::int64_t> data;
};
ProcessLimitRoom processLimitRoom();

// A measured estimate of one loaded decoder's memory, from the sizes of
// the model's files.
std::int64_t estimateDecoderBytes(const SphinxModel& model);

// The budget of this machine for `model`.
WorkerBudget machineBudget(const SphinxModel& model);

}  // namespace orvo::sphinx

#endif  // ORVO_PLATFORM_LINUX_SPHINX_WORKER_BUDGET_H_
