// The product binary: the tool on the Linux backends.
#include "app/process_entry.h"
#include "platform/linux/linux_services.h"

// Runs before the shared libraries' initialisers (which take milliseconds)
// and so before anything else of the process but the dynamic loader.
static void blockSignalsFirst(int, char**, char**) { orvo::blockTerminationSignals(); }
__attribute__((section(".preinit_array"), used)) static void (*const kBlockSignalsFirst)(
    int, char**, char**) = blockSignalsFirst;

int main(int argc, char** argv) {
  orvo::runProcess(argc, argv, [] { return orvo::makeLinuxServices(); });
}
