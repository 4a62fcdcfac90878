// Thin, safe access to the PocketSphinx C library: owners for its handles,
// its silenced error log, and a guard against the library's fatal errors,
// on which it would otherwise end the whole process.
#ifndef ORVO_PLATFORM_LINUX_SPHINX_SPHINX_LIBRARY_H_
#define ORVO_PLATFORM_LINUX_SPHINX_SPHINX_LIBRARY_H_

#include <pocketsphinx.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/status.h"

namespace orvo::sphinx {

struct ConfigDeleter {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
using ConfigPtr = std::unique_ptr<cmd_ln_t, ConfigDeleter>;

struct DecoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using DecoderPtr = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

// Routes the library's log (PocketSphinx's and the n-gram library's, which
// share it) to a callback that writes nothing and keeps the first error
// message of each thread: the one place it is silenced. Idempotent and
// thread-safe; the first call must come before any thread uses the library.
void installSilentLog();

// The first error or fatal message the library logged on this thread
// since clearLibraryError(), without its source-location prefix; empty
// when there was none.
std::string lastLibraryError();
void clearLibraryError();

// Runs `body` so that a fatal error of the library inside it (where the
// library would call exit()) returns here instead. Returns false when that
// happened; whatever the library was building is then abandoned (leaked),
// and the handles it was working on must not be used again.
// REQUIRES: `body` holds no object with a destructor across its calls into
// the library, since it is left without unwinding.
bool runGuarded(void (*body)(void*), void* arg);

template <typename F>
bool runGuarded(F& body) {
  return runGuarded([](void* f) { (*static_cast<F*>(f))(); }, &body);
}

// The one conversion of a library failure into a Status: `what` in Chinese,
// followed by the library's own message when it logged one.
Status libraryFailure(std::string_view what);

// Builds the library's configuration from option names and values
// ("-hmm", "/path"); of a name given twice, the later value counts. Fails
// on an unknown option.
StatusOr<ConfigPtr> makeConfig(
    const std::vector<std::pair<std::string, std::string>>& options);

}  // namespace orvo::sphinx

#endif  // ORVO_PLATFORM_LINUX_SPHINX_SPHINX_LIBRARY_H_
