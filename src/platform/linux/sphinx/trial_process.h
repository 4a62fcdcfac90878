// Trial runs of a recogniser in a child process, for the model checks of
// both recognisers: their libraries may end the process or crash on a
// damaged model instead of reporting it.
#ifndef ORVO_PLATFORM_LINUX_SPHINX_TRIAL_PROCESS_H_
#define ORVO_PLATFORM_LINUX_SPHINX_TRIAL_PROCESS_H_

#include <functional>

#include "engine/status.h"
#include "platform/linux/sphinx/audio_chunker.h"

namespace orvo::sphinx {

// A second of faint noise with a tone in it: enough to run every stage of
// a recogniser once.
AudioChunk probeAudio(int sampleRate);

// Runs `trial` in a forked child that leaves no core file: OK when it
// returns OK, its failure when it fails cleanly, `crashed` when the child
// ends any other way (a crash, an abort, the library's own exit).
Status runTrialInChild(const std::function<Status()>& trial, const Status& crashed);

}  // namespace orvo::sphinx

#endif  // ORVO_PLATFORM_LINUX_SPHINX_TRIAL_PROCESS_H_
