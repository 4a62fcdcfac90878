/*
 * Works out how many decoders to run in parallel. machineBudget collects the CPU count, the
 * available memory, the cost of one decoder and the user's request, and workerCount turns them
 * into a number. CPU and memory figures begin with what the system reports and are lowered by each
 * cgroup level, and for memory also by the process's own limits. A limit that is absent or can't
 * be parsed comes back as nullopt and lowers nothing. The parse functions work on text alone, and
 * nothing is cached between calls.
 */
#include "platform/linux/sphinx/worker_budget.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "posix/file_io.h"

namespace orvo::sphinx {
namespace {

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
// Decoders may take this share of the available memory; the rest is left
// to the audio pipeline and to everything else on the machine.
constexpr double kMemoryShare = 0.8;
// Measured on the Debian en-US model: a loaded decoder takes about 2.5
// times its files' size (93 MB for 37 MB of files); decoding adds search
// structures of a few MB.
constexpr double kLoadedPerFileByte = 2.5;
constexpr std::int64_t kSearchBytes = 16 << 20;
// Kept free under an address-space or data limit for what the rest of the
// run maps and allocates (the audio pipeline, the result records).
constexpr std::int64_t kRlimitReserveBytes = std::int64_t{64} << 20;

// The kernel's status and limit files read here hold a few kilobytes.
constexpr std::size_t kMaxKernelFileBytes = 64 << 10;

std::optional<std::string> readKernelFile(const std::string& path) {
  return posix::readSmallFile(path, kMaxKernelFileBytes);
}

// A non-negative decimal number as the kernel writes one, before any
// trailing line feeds and spaces.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  // The sign is tested here because from_chars accepts a minus for a signed type.
  if (text.empty() || text.front() == '-') return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Refuses trailing characters ("12abc"), words such as "max", and numbers too large for 64 bits.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// 0 for a missing file: it adds nothing to the estimate.
std::int64_t fileSize(const std::string& path) {
  return static_cast<std::int64_t>(posix::fileSize(path).value_or(0));
}

// The directories of the process's cgroup and of its ancestors that exist
// under `mount`, a hierarchy's mount point (inside a container that is
// often the container's own cgroup, while /proc names the host's path).
std::vector<std::string> cgroupDirs(const std::string& mount,
                                    std::string_view controller) {
  // Ancestors are included because a limit set on a parent group binds the groups below it as
  // well; callers take the lowest figure of all the directories.
  std::vector<std::string> dirs;
  struct stat st {};
  if (::stat(mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dirs;
  dirs.push_back(mount);
  std::optional<std::string> self = readKernelFile("/proc/self/cgroup");
  std::optional<std::string> path =
      self ? parseCgroupPath(*self, controller) : std::nullopt;
  // With no path for this controller, the mount point is still examined.
  if (!path) return dirs;
  // "/a/b": mount/a, then mount/a/b.
  for (std::size_t end = path->find('/', 1); path->size() > 1;
       end = path->find('/', end + 1)) {
    // For "/a/b", end is 2 and gives "/a"; the next search finds nothing, so substr takes the
    // whole path, and the break comes only after that last directory. A path of just "/" never
    // enters the loop, since the mount is already listed.
    std::string dir = mount + path->substr(0, end);
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      dirs.push_back(dir);
    }
    if (end == std::string::npos) break;
  }
  return dirs;
}

std::optional<std::int64_t> leftUnder(const std::string& limitFile,
                                      const std::string& usageFile) {
  std::optional<std::string> max = readKernelFile(limitFile);
  std::optional<std::string> current = readKernelFile(usageFile);
  std::optional<std::int64_t> limit = max ? parseInteger(*max) : std::nullopt;
  std::optional<std::int64_t> used =
      current ? parseInteger(*current) : std::nullopt;
  // Both numbers are needed. An unlimited v2 group holds "max", which is no integer, so it ends
  // here too.
  if (!limit || !used) return std::nullopt;
  // Usage can exceed a limit that was lowered later; the room is then 0, not negative.
  return std::max<std::int64_t>(0, *limit - *used);
}

// What a resource limit leaves above `used` bytes; nullopt when there is
// no limit.
std::optional<std::int64_t> leftUnderRlimit(int resource, std::optional<std::int64_t> used) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // rlim_t is unsigned, so a huge limit is capped before the cast, which could otherwise make it
  // negative.
  const auto cap = static_cast<std::int64_t>(
      std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(INT64_MAX)));
  // With unknown usage the whole limit counts as room.
  return std::max<std::int64_t>(0, cap - used.value_or(0));
}

}  // namespace

int workerCount(const WorkerBudget& budget) {
  // More decoders than cores only add memory and contention.
  int count = std::min(budget.requested.value_or(budget.usableCpus),
                       std::max(1, budget.usableCpus));
  // Eight CPUs, no request, 1000 MiB available and 300 MiB per decoder: 1000 * 0.8 / 300 is 2.67,
  // cut to 2 decoders. The test for a positive size prevents a division by zero.
  if (budget.availableMemory && budget.bytesPerDecoder > 0) {
    const std::int64_t fits = static_cast<std::int64_t>(
        static_cast<double>(*budget.availableMemory) * kMemoryShare /
        static_cast<double>(budget.bytesPerDecoder));
    // The minimum is taken in 64 bits, so a very large `fits` is not truncated by the cast to int.
    count = static_cast<int>(std::min<std::int64_t>(count, fits));
  }
  // One decoder runs even when the memory estimate leaves room for none.
  return std::max(1, count);
}

std::optional<double> parseCgroupCpuMax(std::string_view text) {
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<std::int64_t> quota = parseInteger(text.substr(0, space));
  std::optional<std::int64_t> period = parseInteger(text.substr(space + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<std::int64_t> parseMemAvailable(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  std::size_t at = meminfo.find(kKey);
  // Only the first occurrence is considered, and it must begin a line.
  if (at == std::string_view::npos ||
      (at > 0 && meminfo[at - 1] != '\n')) {
    return std::nullopt;
  }
  std::string_view rest = meminfo.substr(at + kKey.size());
  rest = rest.substr(0, rest.find('\n'));
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::size_t unit = rest.find(" kB");
  if (unit == std::string_view::npos) return std::nullopt;
  // The leading blanks had to go first, as from_chars doesn't skip them. "MemAvailable:   1000 kB"
  // gives 1000 * 1024 = 1024000.
  std::optional<std::int64_t> kb = parseInteger(rest.substr(0, unit));
  if (!kb) return std::nullopt;
  return *kb * 1024;
}

std::optional<double> parseCgroupV1Quota(std::string_view quota,
                                         std::string_view period) {
  std::optional<std::int64_t> q = parseInteger(quota);
  std::optional<std::int64_t> p = parseInteger(period);
  // An unlimited v1 group has the quota -1, which parseInteger already refuses; this also keeps a
  // zero period out of the division.
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<std::string> parseCgroupPath(std::string_view text,
                                           std::string_view controller) {
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The last line may lack a line feed; the min then keeps the step within the text, and the
    // loop ends.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    // hierarchy-id:controller,controller:path
    std::size_t first = line.find(':');
    // Only the first two colons separate fields, so a path may contain colons itself.
    std::size_t second =
        first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    if (controller.empty()) {
      // The unified hierarchy is the line with id 0 and no controllers; v1 lines, named ones
      // included, are passed over.
      if (controllers.empty() && line.substr(0, first) == "0") {
        return std::string(path);
      }
      continue;
    }
    while (!controllers.empty()) {
      std::string_view name = controllers.substr(0, controllers.find(','));
      controllers.remove_prefix(std::min(controllers.size(), name.size() + 1));
      // Whole names are compared, so in "4:cpu,cpuacct:/x" a search for "cpu" matches the first
      // name and "cpuset" on another line doesn't match.
      if (name == controller) return std::string(path);
    }
  }
  return std::nullopt;
}

std::optional<int> parseWorkerRequest(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::optional<std::int64_t> n = parseInteger(text);
  if (!n || *n <= 0) return std::nullopt;
  // The cap is applied before narrowing: "5000000000" becomes 1024 instead of overflowing an int.
  return static_cast<int>(std::min<std::int64_t>(*n, 1024));
}

int usableCpuCount() {
  int cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the call fails, as it does when the kernel's CPU mask is larger than cpu_set_t, the count
  // stays at 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = std::max(1, CPU_COUNT(&set));
  }
  auto lower = [&cpus](std::optional<double> quota) {
    if (quota) {
      // A quota of 1.5 CPUs allows 2 decoders and one of 0.5 allows 1; a quota can only lower the
      // count.
      cpus = std::min(cpus, std::max(1, static_cast<int>(std::ceil(*quota))));
    }
  };
  // Both cgroup versions are tried without detecting which is in use: a missing directory or file
  // contributes nothing.
  for (const std::string& dir : cgroupDirs(kCgroupRoot, "")) {
    std::optional<std::string> max = readKernelFile(dir + "/cpu.max");
    lower(max ? parseCgroupCpuMax(*max) : std::nullopt);
  }
  for (const std::string& dir :
       cgroupDirs(std::string(kCgroupRoot) + "/cpu", "cpu")) {
    std::optional<std::string> quota = readKernelFile(dir + "/cpu.cfs_quota_us");
    std::optional<std::string> period =
        readKernelFile(dir + "/cpu.cfs_period_us");
    lower(quota && period ? parseCgroupV1Quota(*quota, *period)
                          : std::nullopt);
  }
  return cpus;
}

std::optional<std::int64_t> parseProcStatusBytes(std::string_view status,
                                                 std::string_view key) {
  std::size_t at = status.find(key);
  // Skips matches in the middle of a line, such as the key inside a longer name.
  while (at != std::string_view::npos && at > 0 && status[at - 1] != '\n') {
    at = status.find(key, at + 1);
  }
  // The colon rules out a longer name that merely begins with `key`. At the end of the text substr
  // yields an empty view, which also fails the test.
  if (at == std::string_view::npos || status.substr(at + key.size(), 1) != ":") {
    return std::nullopt;
  }
  std::string_view rest = status.substr(at + key.size() + 1);
  rest = rest.substr(0, rest.find('\n'));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  const std::size_t unit = rest.find(" kB");
  if (unit == std::string_view::npos) return std::nullopt;
  // "VmSize:\t 2048 kB" leaves "2048" here and returns 2048 * 1024 = 2097152.
  std::optional<std::int64_t> kb = parseInteger(rest.substr(0, unit));
  if (!kb) return std::nullopt;
  return *kb * 1024;
}

std::optional<std::int64_t> availableSystemMemoryBytes() {
  std::optional<std::int64_t> available;
  if (std::optional<std::string> meminfo = readKernelFile("/proc/meminfo")) {
    available = parseMemAvailable(*meminfo);
  }
  auto lower = [&available](std::optional<std::int64_t> left) {
    // If /proc/meminfo gave nothing, the first known cgroup figure becomes the starting value.
    if (left) available = available ? std::min(*available, *left) : *left;
  };
  for (const std::string& dir : cgroupDirs(kCgroupRoot, "")) {
    lower(leftUnder(dir + "/memory.max", dir + "/memory.current"));
  }
  // An unlimited v1 group reports a huge number rather than "max"; the minimum then leaves the
  // result unchanged.
  for (const std::string& dir :
       cgroupDirs(std::string(kCgroupRoot) + "/memory", "memory")) {
    lower(leftUnder(dir + "/memory.limit_in_bytes",
                    dir + "/memory.usage_in_bytes"));
  }
  return available;
}

ProcessLimitRoom processLimitRoom() {
  // Read once, so that both sizes come from the same snapshot.
  std::optional<std::string> status = readKernelFile("/proc/self/status");
  ProcessLimitRoom room;
  room.addressSpace = leftUnderRlimit(
      RLIMIT_AS, status ? parseProcStatusBytes(*status, "VmSize") : std::nullopt);
  room.data = leftUnderRlimit(
      RLIMIT_DATA, status ? parseProcStatusBytes(*status, "VmData") : std::nullopt);
  return room;
}

std::optional<std::int64_t> availableMemoryBytes() {
  std::optional<std::int64_t> available = availableSystemMemoryBytes();
  auto lower = [&available](std::optional<std::int64_t> left) {
    if (left) {
      // The reserve is taken only from the process's own limits, not from the system figure. A
      // limit with 50 MiB left becomes 0, for which workerCount still answers 1.
      left = std::max<std::int64_t>(0, *left - kRlimitReserveBytes);
      available = available ? std::min(*available, *left) : *left;
    }
  };
  // The process's own limits (ulimit -v, prlimit --as / --data): what is
  // mapped or allocated already counts against them.
  const ProcessLimitRoom room = processLimitRoom();
  lower(room.addressSpace);
  lower(room.data);
  return available;
}

std::int64_t estimateDecoderBytes(const SphinxModel& model) {
  std::int64_t files =
      fileSize(model.dictionaryPath) + fileSize(model.languageModelPath);
  for (const char* part : {"mdef", "means", "variances", "transition_matrices",
                           "mixture_weights", "sendump"}) {
    // A file that the model lacks adds 0, so the list can name parts that not every model has.
    // With 40 MiB of files in total the estimate is 40 * 2.5 + 16 = 116 MiB.
    files += fileSize(model.acousticModelDir + "/" + part);
  }
  return static_cast<std::int64_t>(kLoadedPerFileByte *
                                   static_cast<double>(files)) +
         kSearchBytes;
}

WorkerBudget machineBudget(const SphinxModel& model) {
  WorkerBudget budget;
  budget.usableCpus = usableCpuCount();
  budget.availableMemory = availableMemoryBytes();
  budget.bytesPerDecoder = estimateDecoderBytes(model);
  // An unset variable arrives as a null pointer, which parseWorkerRequest turns into nullopt;
  // workerCount then starts from the CPU count.
  budget.requested = parseWorkerRequest(std::getenv(kDecoderThreadsVariable));
  return budget;
}

}  // namespace orvo::sphinx
