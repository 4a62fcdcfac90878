// The product binary: the tool on the Linux backends.
#include "app/process_entry.h"
#include "platform/linux/linux_services.h"

int main(int argc, char** argv) {
  orvo::runProcess(argc, argv, [] { return orvo::makeLinuxServices(); });
}
