/*
 * Brings identifiers to one spelling: "zh_Hans_CN" becomes "zh-Hans-CN", and "zh-hans-cn" in the
 * lower-case form that localeIdsMatch compares.
 */
#include "locale/locale_id.h"

#include "text/unicode_text.h"

namespace orvo {

std::string normalizeLocaleId(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string normalizedLowerLocaleId(std::string_view id) {
  return unicodeLowerCase(normalizeLocaleId(id));
}

bool localeIdsMatch(std::string_view a, std::string_view b) {
  return normalizedLowerLocaleId(a) == normalizedLowerLocaleId(b);
}

}  // namespace orvo
