/*
 * Builds ordered lists of paths for the files loaded at run time and reports which files have no
 * usable candidate. The folder of the running binary is the starting point: candidates are derived
 * from it, and the lookup takes the first that is a regular file.
 */
#include "platform/linux/required_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

namespace orvo {

const char* const kMediaModuleFile = ORVO_MEDIA_MODULE_FILE;
const char* const kVoskLibraryFile = "libvosk.so";
const char* const kGraphModuleFile = ORVO_GRAPH_MODULE_FILE;
const char* const kVoskSetupLibraryDir = "/usr/local/lib/orvo-speech-transcriber";

std::optional<std::string> executableDir() {
  std::string executable(PATH_MAX + 1, '\0');
  const ssize_t size = ::readlink("/proc/self/exe", executable.data(), executable.size());
  // readlink() adds no terminator and cuts a long target silently, so a result that fills the
  // buffer counts as a failure.
  if (size <= 0 || static_cast<std::size_t>(size) >= executable.size()) return std::nullopt;
  executable.resize(static_cast<std::size_t>(size));
  return std::filesystem::path(executable).parent_path().string();
}

std::vector<std::string> privateFileCandidates(
    const std::string& binDir, std::string_view file,
    std::initializer_list<std::string_view> moreDirs) {
  // The ".." is collapsed as text, without touching the disk: /opt/x/bin leads to
  // /opt/x/lib/orvo-speech-transcriber/.
  const std::filesystem::path dir(binDir);
  std::vector<std::string> paths = {
      (dir / file).string(),
      (dir / ORVO_PRIVATE_LIBRARY_DIR_FROM_BIN / file).lexically_normal().string(),
  };
  for (std::string_view more : moreDirs) {
    paths.push_back((std::filesystem::path(more) / file).string());
  }
  return paths;
}

std::vector<std::string> voskLibraryCandidates(const std::string& binDir) {
  return privateFileCandidates(binDir, kVoskLibraryFile, {kVoskSetupLibraryDir});
}

std::vector<RequiredFile> requiredFiles(const std::string& binDir) {
  return {
      {kMediaModuleFile, privateFileCandidates(binDir, kMediaModuleFile)},
      {kVoskLibraryFile, voskLibraryCandidates(binDir)},
  };
}

std::optional<std::string> locate(const RequiredFile& file) {
  for (const std::string& path : file.candidates) {
    struct stat info;
    // Any stat() failure, whether a missing file or a denied folder, just moves on to the next
    // candidate.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> missingFiles(const std::vector<RequiredFile>& files) {
  std::vector<std::string> missing;
  for (const RequiredFile& file : files) {
    if (!locate(file)) missing.push_back(file.name);
  }
  return missing;
}

}  // namespace orvo
