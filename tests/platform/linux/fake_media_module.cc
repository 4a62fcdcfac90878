// Modules that load but are no usable media module, for
// lazy_media_reader_test: without ORVO_FAKE_MODULE_ABI_VERSION it has
// neither entry point; with it, both, under another ABI version.
#include "engine/media.h"

extern "C" {

#ifdef ORVO_FAKE_MODULE_ABI_VERSION
__attribute__((visibility("default"))) int orvo_media_module_abi_version() {
  return ORVO_FAKE_MODULE_ABI_VERSION;
}

// Must never be called: the reader checks the version first.
__attribute__((visibility("default"))) orvo::MediaReader* orvo_media_module_create() {
  __builtin_trap();
}
#else
__attribute__((visibility("default"))) int orvo_fake_media_module_marker() { return 1; }
#endif

}  // extern "C"
