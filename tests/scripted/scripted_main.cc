// The tool on the scripted services, for process tests.
//
// ORVO_SCRIPTED_ENGINE names the JSON script (scripted/script_json.h); when
// ORVO_SCRIPTED_CALL_LOG is set, every call is also appended to that file
// as one JSON line. A missing or malformed script is a broken test: it is
// reported on standard error and the process ends with status 125, which
// the tool itself never uses.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/process_entry.h"
#include "scripted/call_log.h"
#include "scripted/script_json.h"
#include "scripted/scripted_services.h"

namespace {

constexpr int kBrokenScriptStatus = 125;

[[noreturn]] void brokenScript(std::string_view message) {
  const std::string line = "orvo-speech-transcriber-scripted: " + std::string(message) + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(kBrokenScriptStatus);
}

orvo::OwnedServices makeServicesFromEnvironment() {
  const char* scriptPath = std::getenv("ORVO_SCRIPTED_ENGINE");
  if (scriptPath == nullptr || *scriptPath == '\0') {
    brokenScript("ORVO_SCRIPTED_ENGINE is not set");
  }
  orvo::StatusOr<orvo::scripted::Script> script =
      orvo::scripted::loadScriptFile(scriptPath);
  if (!script.ok()) brokenScript(script.status().description());
  if (script.value().realMedia && !orvo::scripted::realMediaAvailable()) {
    brokenScript("this build has no real media reader");
  }

  auto log = std::make_shared<orvo::scripted::CallLog>();
  if (const char* logPath = std::getenv("ORVO_SCRIPTED_CALL_LOG");
      logPath != nullptr && *logPath != '\0') {
    const orvo::Status mirrored = log->mirrorTo(logPath);
    if (!mirrored.ok()) brokenScript(mirrored.description());
  }
  return orvo::scripted::makeOwnedServices(std::move(script).value(), std::move(log));
}

}  // namespace

// Runs before the shared libraries' initialisers (which take milliseconds)
// and so before anything else of the process but the dynamic loader.
static void blockSignalsFirst(int, char**, char**) { orvo::blockTerminationSignals(); }
__attribute__((section(".preinit_array"), used)) static void (*const kBlockSignalsFirst)(
    int, char**, char**) = blockSignalsFirst;

int main(int argc, char** argv) {
  orvo::runProcess(argc, argv, makeServicesFromEnvironment);
}
