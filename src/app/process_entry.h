// The process entry shared by the product binary and the test binary: sets
// up the standard streams and signals, builds the services, runs the app
// and ends the process.
#ifndef ORVO_APP_PROCESS_ENTRY_H_
#define ORVO_APP_PROCESS_ENTRY_H_

#include <functional>
#include <memory>

#include "engine/services.h"

namespace orvo {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread it starts), where runProcess takes them. A binary calls it as the
// first thing it does, before main, so that no signal finds the process
// with the default action.
void blockTerminationSignals();

// Never returns: ends the process with std::_Exit right after the last
// record. `makeServices` runs after the standard streams are set up and
// before any record is written; the services it returns are never
// destroyed.
[[noreturn]] void runProcess(int argc, char** argv,
                             const std::function<OwnedServices()>& makeServices);

}  // namespace orvo

#endif  // ORVO_APP_PROCESS_ENTRY_H_
