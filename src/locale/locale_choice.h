// The choice of the recognition locale (identifiers are normalised and
// compared as locale/locale_id.h says).
#ifndef ORVO_LOCALE_LOCALE_CHOICE_H_
#define ORVO_LOCALE_LOCALE_CHOICE_H_

#include <optional>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "engine/speech_engine.h"

namespace orvo {

// Chooses the recognition locale from an optional request, the engine's
// equivalence queries, the user's preferred languages, the fallback list
// ("zh-CN", "zh-Hans-CN", "en-US") and the supported and installed lists
// (both in the engine's order). nullopt when nothing can be chosen.
std::optional<Locale> pickPreferredLocale(
    SpeechEngine& engine, Platform& platform,
    const std::optional<std::string>& requested,
    const std::vector<Locale>& supported,
    const std::vector<Locale>& installed);

}  // namespace orvo

#endif  // ORVO_LOCALE_LOCALE_CHOICE_H_
