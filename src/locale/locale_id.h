// Locale identifiers: the one normalisation the tool applies to them and
// the one way it compares them, for the commands and the backends alike.
#ifndef ORVO_LOCALE_LOCALE_ID_H_
#define ORVO_LOCALE_LOCALE_ID_H_

#include <string>
#include <string_view>

namespace orvo {

// `id` with every "_" replaced by "-"; nothing else changes.
std::string normalizeLocaleId(std::string_view id);

// The normalised lower-case form: normalizeLocaleId, then Unicode default
// lower-casing (independent of the user's locale). Two identifiers name the
// same locale when these forms are equal.
std::string normalizedLowerLocaleId(std::string_view id);

// Whether two identifiers have equal normalised lower-case forms.
bool localeIdsMatch(std::string_view a, std::string_view b);

}  // namespace orvo

#endif  // ORVO_LOCALE_LOCALE_ID_H_
