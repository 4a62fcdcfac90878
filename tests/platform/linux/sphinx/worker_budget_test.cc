/*
 * Checks how many decoders may run at once, from the arithmetic up to the real machine. Table
 * tests feed workerCount and the parsers of cgroup, /proc and request text with literal input, so
 * they give the same result on any host. The remaining tests query the running process, and two of
 * them temporarily lower its resource limits or CPU affinity. Those settings outlive a test, so
 * each is restored before the results are judged.
 */
#include "platform/linux/sphinx/worker_budget.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace orvo::sphinx {
namespace {

// The 64-bit type matters: 64000 * kMiB is about 67 billion, too large for a 32-bit int.
constexpr std::int64_t kMiB = 1 << 20;

// The result is the smallest of the cores, the request and the number of decoders that fit in 80%
// of memory, but at least 1. With 300 MiB and 100 MiB per decoder, 240 MiB may be used, so a
// request for 8 on 15 cores gives 2. Unknown memory sets no cap.
TEST(WorkerBudgetTest, CoresOrRequestCappedByMemory) {
  struct Case {
    const char* what;
    WorkerBudget budget;
    int expected;
  };
  static const Case kCases[] = {
      {"cores, memory unknown", {15, std::nullopt, 100 * kMiB, std::nullopt}, 15},
      {"cores, plenty of memory", {8, 64000 * kMiB, 100 * kMiB, std::nullopt}, 8},
      {"memory for 4 (80% of 500 MiB)", {15, 500 * kMiB, 100 * kMiB, std::nullopt}, 4},
      {"memory for none still gives one", {15, 50 * kMiB, 100 * kMiB, std::nullopt}, 1},
      {"request above cores is capped at them", {2, std::nullopt, 100 * kMiB, 6}, 2},
      {"64 requested on 15 cores", {15, 64000 * kMiB, 100 * kMiB, 64}, 15},
      {"request below cores", {15, std::nullopt, 100 * kMiB, 3}, 3},
      {"request capped by memory", {15, 300 * kMiB, 100 * kMiB, 8}, 2},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(workerCount(c.budget), c.expected) << c.what;
  }
}

// The text holds a quota and a period, and their quotient is the number of CPUs: 150000 / 100000 =
// 1.5. "max", a zero quota and unreadable text all give no limit.
TEST(WorkerBudgetTest, ParsesCgroupCpuLimits) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  static const Case kCases[] = {
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", 1.5},
      {"400000 100000", 4.0},
      {"50000 100000\n", 0.5},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"0 100000", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(parseCgroupCpuMax(c.text), c.expected) << "cpu.max: " << c.text;
  }
  // cgroup v1 keeps quota and period in separate files, and a quota of -1 means unlimited.
  EXPECT_EQ(parseCgroupV1Quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parseCgroupV1Quota("200000\n", "100000\n"), 2.0);
  EXPECT_EQ(parseCgroupV1Quota("x", "100000"), std::nullopt);
}

// Each line reads id:controllers:path. The controller field is a comma-separated list, so "cpu"
// and "cpuacct" both find /box. An empty controller name selects the "0::" line of cgroup v2.
TEST(WorkerBudgetTest, ParsesCgroupMembership) {
  const std::string hybrid =
      "9:name=systemd:/\n4:memory:/box/job\n3:cpu,cpuacct:/box\n0::/unified/x\n";
  EXPECT_EQ(parseCgroupPath(hybrid, "memory"), "/box/job");
  EXPECT_EQ(parseCgroupPath(hybrid, "cpu"), "/box");
  EXPECT_EQ(parseCgroupPath(hybrid, "cpuacct"), "/box");
  EXPECT_EQ(parseCgroupPath(hybrid, ""), "/unified/x");
  EXPECT_EQ(parseCgroupPath(hybrid, "pids"), std::nullopt);
  EXPECT_EQ(parseCgroupPath("0::/\n", ""), "/");
  EXPECT_EQ(parseCgroupPath("", ""), std::nullopt);
}

// The kB figures are units of 1024 bytes. MemFree does not stand in for a missing MemAvailable.
TEST(WorkerBudgetTest, ParsesMemAvailable) {
  EXPECT_EQ(parseMemAvailable("MemTotal:       24680000 kB\n"
                              "MemFree:        20000000 kB\n"
                              "MemAvailable:   23000000 kB\n"),
            std::int64_t{23000000} * 1024);
  EXPECT_EQ(parseMemAvailable("MemTotal: 1 kB\n"), std::nullopt);
  EXPECT_EQ(parseMemAvailable("MemAvailable: lots\n"), std::nullopt);
}

TEST(WorkerBudgetTest, ParsesProcStatus) {
  const std::string status =
      "Name:\torvo\nVmPeak:\t  600000 kB\nVmSize:\t  491032 kB\nVmData:\t  175292 kB\n";
  EXPECT_EQ(parseProcStatusBytes(status, "VmSize"), std::int64_t{491032} * 1024);
  EXPECT_EQ(parseProcStatusBytes(status, "VmData"), std::int64_t{175292} * 1024);
  EXPECT_EQ(parseProcStatusBytes(status, "VmSwap"), std::nullopt);
  // The field name must match from the start of the line, not merely occur within it.
  EXPECT_EQ(parseProcStatusBytes("XVmSize:\t1 kB\n", "VmSize"), std::nullopt);
  EXPECT_EQ(parseProcStatusBytes("VmSize:\tmany kB\n", "VmSize"), std::nullopt);
}

bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// The process's own limits lower the memory decoders may take to what
// they leave above what is already in use (less a reserve), so that a run
// under ulimit -v or prlimit --data starts no decoder it cannot hold.
TEST(WorkerBudgetTest, ResourceLimitsLowerTheAvailableMemory) {
  // Confirms that memory can be read here at all before any limit is lowered.
  const std::optional<std::int64_t> unlimited = availableMemoryBytes();
  ASSERT_TRUE(unlimited.has_value());
  for (int resource : {RLIMIT_DATA, RLIMIT_AS}) {
    // A sanitizer's shadow memory leaves no sense in an address-space
    // limit.
    if (resource == RLIMIT_AS && underSanitizer()) continue;
    SCOPED_TRACE(resource == RLIMIT_AS ? "RLIMIT_AS" : "RLIMIT_DATA");
    std::ifstream in("/proc/self/status");
    std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each limit is paired with the usage it bounds: total address space for RLIMIT_AS, data size
    // for RLIMIT_DATA.
    const std::optional<std::int64_t> used =
        parseProcStatusBytes(status, resource == RLIMIT_AS ? "VmSize" : "VmData");
    ASSERT_TRUE(used.has_value());
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(resource, &saved), 0);
    struct rlimit lowered = saved;
    // Only the soft limit changes. The hard limit stays as saved, so an unprivileged process can
    // raise the soft one again.
    lowered.rlim_cur = static_cast<rlim_t>(*used + 400 * kMiB);
    ASSERT_EQ(::setrlimit(resource, &lowered), 0);
    const std::optional<std::int64_t> limited = availableMemoryBytes();
    // Restored before the checks on `limited`, because a failed ASSERT leaves the test at once and
    // later tests would then run under the lowered limit.
    ASSERT_EQ(::setrlimit(resource, &saved), 0);
    ASSERT_TRUE(limited.has_value());
    EXPECT_LE(*limited, 400 * kMiB);
    // The 200 MiB of slack allows for the reserve and for memory the process takes after `used`
    // was read.
    EXPECT_GE(*limited, 200 * kMiB);
    // 100 MiB decoders: three fit in 80 % of what is left, not fifteen.
    EXPECT_LE(workerCount({15, limited, 100 * kMiB, std::nullopt}), 3);
  }
}

// The whole string must be a positive number, so "4x" is rejected rather than read as 4. An absent
// variable arrives as a null pointer and counts as no request.
TEST(WorkerBudgetTest, ParsesWorkerRequest) {
  EXPECT_EQ(parseWorkerRequest(nullptr), std::nullopt);
  EXPECT_EQ(parseWorkerRequest(""), std::nullopt);
  EXPECT_EQ(parseWorkerRequest("0"), std::nullopt);
  EXPECT_EQ(parseWorkerRequest("-2"), std::nullopt);
  EXPECT_EQ(parseWorkerRequest("4x"), std::nullopt);
  EXPECT_EQ(parseWorkerRequest("4"), 4);
  EXPECT_EQ(parseWorkerRequest("16"), 16);
}

TEST(WorkerBudgetTest, CountsOnlyTheCpusOfTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // Takes the first CPU already in the mask, since CPU 0 may not be allowed to this process.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int withOne = usableCpuCount();
  // The old mask must be back before the second count below, which is compared with it.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(withOne, 1);
  EXPECT_LE(usableCpuCount(), CPU_COUNT(&saved));
}

TEST(WorkerBudgetTest, MachineBudgetIsPlausible) {
  const int cpus = usableCpuCount();
  EXPECT_GE(cpus, 1);
  std::optional<std::int64_t> memory = availableMemoryBytes();
  ASSERT_TRUE(memory.has_value());
  EXPECT_GT(*memory, 0);
  SphinxModel model{"/usr/share/pocketsphinx/model/en-us/en-us",
                    "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict",
                    "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin", 16000};
  // The Debian en-US decoder measures about 95 MB once loaded.
  const std::int64_t perDecoder = estimateDecoderBytes(model);
  // The range is wide on purpose: it catches an estimate wrong by a factor, not small differences
  // between model files.
  EXPECT_GT(perDecoder, 80 * kMiB);
  EXPECT_LT(perDecoder, 140 * kMiB);

  ::setenv(kDecoderThreadsVariable, "3", 1);
  // The variable is set only around this call, so the last check below sees a budget without a
  // request.
  const WorkerBudget requested = machineBudget(model);
  ::unsetenv(kDecoderThreadsVariable);
  EXPECT_EQ(requested.requested, 3);
  EXPECT_EQ(requested.usableCpus, cpus);
  EXPECT_EQ(requested.bytesPerDecoder, perDecoder);
  EXPECT_EQ(machineBudget(model).requested, std::nullopt);
}

}  // namespace
}  // namespace orvo::sphinx
