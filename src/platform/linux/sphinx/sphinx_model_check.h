// The trial load of a PocketSphinx model, in a child process.
#ifndef ORVO_PLATFORM_LINUX_SPHINX_SPHINX_MODEL_CHECK_H_
#define ORVO_PLATFORM_LINUX_SPHINX_SPHINX_MODEL_CHECK_H_

#include "engine/status.h"
#include "platform/linux/sphinx/sphinx_model.h"

namespace orvo::sphinx {

// Whether a decoder can be built from `model` and can decode; a failed
// status carries a short Chinese description. The library reports most
// damage, but ends the process or crashes on some (a truncated language
// model, for one), so the trial runs in a forked child process and takes
// about a second. Use it when a model is installed, not before each run.
Status validateSphinxModel(const SphinxModel& model);

}  // namespace orvo::sphinx

#endif  // ORVO_PLATFORM_LINUX_SPHINX_SPHINX_MODEL_CHECK_H_
