// The files the product binary needs beside itself, and where each is
// looked for.
//
// A binary copied somewhere alone cannot read audio: recognition needs
// files that are loaded at run time (the audio decoding module and the
// Vosk recogniser's library).
// Each is looked for relative to the running binary's real path (symlinks
// resolved), never in the working directory, on PATH or where the
// environment says. Whether they are there is a stat() of a few paths:
// nothing is opened or loaded, so `check` can ask it at no cost.
#ifndef ORVO_PLATFORM_LINUX_REQUIRED_FILES_H_
#define ORVO_PLATFORM_LINUX_REQUIRED_FILES_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// The file name of the audio decoding module.
extern const char* const kMediaModuleFile;

// The file name of the Vosk recogniser's library, and the folder
// scripts/setup.sh installs it in.
extern const char* const kVoskLibraryFile;
extern const char* const kVoskSetupLibraryDir;

// The file name of the module that composes a Vosk model's static graph
// when the model is installed; optional (without it a downloaded model
// decodes from its graph's two parts), so not a RequiredFile.
extern const char* const kGraphModuleFile;

// A file that recognition cannot do without, with the paths it is looked
// for at, in order.
struct RequiredFile {
  std::string name;
  std::vector<std::string> candidates;
};

// The folder of the running executable, symlinks resolved (the target of
// /proc/self/exe); nullopt when that cannot be read.
std::optional<std::string> executableDir();

// Where a file private to the binary in `binDir` (an absolute path) is
// looked for: beside the binary (the build tree, or a folder unpacked by
// hand), then the installed library folder
// <binDir>/../lib/orvo-speech-transcriber/, then each of `moreDirs`.
std::vector<std::string> privateFileCandidates(
    const std::string& binDir, std::string_view file,
    std::initializer_list<std::string_view> moreDirs = {});

// Where the Vosk library is looked for: privateFileCandidates(), then
// kVoskSetupLibraryDir.
std::vector<std::string> voskLibraryCandidates(const std::string& binDir);

// Every file recognition needs, for the binary in `binDir`.
std::vector<RequiredFile> requiredFiles(const std::string& binDir);

// The first candidate of `file` that is a regular file (symlinks
// followed), or nullopt. Only stat()s.
std::optional<std::string> locate(const RequiredFile& file);

// The names of the files in `files` that no candidate holds, in order.
std::vector<std::string> missingFiles(const std::vector<RequiredFile>& files);

}  // namespace orvo

#endif  // ORVO_PLATFORM_LINUX_REQUIRED_FILES_H_
