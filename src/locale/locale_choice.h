// Locale identifiers: the one normalisation the tool applies, the one way
// it compares them, and the choice of the recognition locale.
#ifndef ORVO_LOCALE_LOCALE_CHOICE_H_
#define ORVO_LOCALE_LOCALE_CHOICE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform.h"
#include "engine/speech_engine.h"

namespace orvo {

// `id` with every "_" replaced by "-"; nothing else changes.
std::string normalizeLocaleId(std::string_view id);

// The normalised lower-case form: normalizeLocaleId, then Unicode default
// lower-casing (independent of the user's locale).
std::string normalizedLowerLocaleId(std::string_view id);

// Whether two identifiers have equal normalised lower-case forms.
bool localeIdsMatch(std::string_view a, std::string_view b);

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
