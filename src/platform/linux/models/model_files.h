// What installation reads and converts in a model's files: the acoustic
// model's sample rate and the language model's format.
#ifndef ORVO_PLATFORM_LINUX_MODELS_MODEL_FILES_H_
#define ORVO_PLATFORM_LINUX_MODELS_MODEL_FILES_H_

#include <optional>
#include <string>

#include "engine/status.h"

namespace orvo::models {

// The sample rate of the acoustic model in `acousticModelDir`: its
// feat.params' -samprate; without one, `fallback` when given; without that,
// 8000 for a telephone-band model (-upperf at most 4000) and 16000
// otherwise.
int readSampleRate(const std::string& acousticModelDir,
                   std::optional<int> fallback);

// Whether the file is an ARPA text language model (its first non-blank
// line is "\data\").
bool isArpaLanguageModel(const std::string& path);

// Reads the ARPA model at `arpaPath` and writes the library's binary form
// to `binaryPath`. The n-gram library's log is silenced first
// (sphinx::installSilentLog).
Status convertArpaToBinary(const std::string& arpaPath,
                           const std::string& binaryPath);

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_MODEL_FILES_H_
