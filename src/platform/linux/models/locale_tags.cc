/*
 * Turns locale text into an ICU locale id and draws two things from it: the language, script and
 * region after maximisation, and a tag in ICU's own letter case. likelySubtags() is the base:
 * isStoreLocaleTag() adds length and character limits to it, canonicalTag() starts from that
 * check, and equivalentTag() compares two of its results. ICU errors and text that does not parse
 * to its end come out as nullopt or false. The functions share no state.
 */
#include "platform/linux/models/locale_tags.h"

#include <unicode/uloc.h>

#include "locale/locale_id.h"

namespace orvo::models {
namespace {

constexpr std::size_t kMaxTagLength = 64;

// ICU's fixed-size outputs: a locale id longer than this is not a tag we
// could store anyway.
constexpr int32_t kIdCapacity = 160;

std::optional<std::string> icuLocaleId(const std::string& tag) {
  if (tag.empty() || tag.size() > kIdCapacity) return std::nullopt;
  char id[kIdCapacity + 1] = {};
  int32_t parsed = 0;
  UErrorCode status = U_ZERO_ERROR;
  uloc_forLanguageTag(tag.c_str(), id, kIdCapacity, &parsed, &status);
  // ICU stops at the first malformed subtag without an error, so `parsed` must reach the end of
  // the text. An id that fills all 160 characters gives the not-terminated warning, which
  // U_FAILURE does not cover.
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING ||
      parsed != static_cast<int32_t>(tag.size())) {
    return std::nullopt;
  }
  return std::string(id);
}

std::string component(int32_t (*get)(const char*, char*, int32_t, UErrorCode*),
                      const char* id) {
  char out[kIdCapacity + 1] = {};
  UErrorCode status = U_ZERO_ERROR;
  get(id, out, kIdCapacity, &status);
  return U_FAILURE(status) ? std::string() : std::string(out);
}

}  // namespace

std::optional<LikelySubtags> likelySubtags(std::string_view id) {
  std::optional<std::string> icuId = icuLocaleId(normalizeLocaleId(id));
  if (!icuId) return std::nullopt;
  // Tested before maximising, because ICU would fill in a likely language for an id that has none.
  std::string language = component(uloc_getLanguage, icuId->c_str());
  if (language.empty() || language == "und" || language == "root") {
    return std::nullopt;
  }
  char maximised[kIdCapacity + 1] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_addLikelySubtags(icuId->c_str(), maximised, kIdCapacity, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
    return std::nullopt;
  }
  return LikelySubtags{component(uloc_getLanguage, maximised),
                       component(uloc_getScript, maximised),
                       component(uloc_getCountry, maximised)};
}

bool isStoreLocaleTag(std::string_view id) {
  if (id.empty() || id.size() > kMaxTagLength) return false;
  for (char c : id) {
    // Stricter than likelySubtags(): "zh_CN" has subtags but is refused here.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return likelySubtags(id).has_value();
}

std::optional<std::string> canonicalTag(std::string_view id) {
  if (!isStoreLocaleTag(id)) return std::nullopt;
  std::optional<std::string> icuId = icuLocaleId(std::string(id));
  if (!icuId) return std::nullopt;
  char tag[kIdCapacity + 1] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_toLanguageTag(icuId->c_str(), tag, kIdCapacity, true, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
    return std::nullopt;
  }
  std::string out = tag;
  // Keep the catalogue's own spelling when ICU would rename the language
  // (a deprecated code): the folder and the lists then show what it says.
  if (normalizedLowerLocaleId(out) != normalizedLowerLocaleId(id)) return std::string(id);
  return out;
}

std::optional<std::string> equivalentTag(
    std::string_view id, const std::vector<std::string>& candidates) {
  std::optional<LikelySubtags> wanted = likelySubtags(id);
  if (!wanted) return std::nullopt;
  for (const std::string& candidate : candidates) {
    // `wanted` holds a value, so a candidate without subtags cannot match. For "zh", "zh-TW"
    // (Hant) is passed over and "zh-CN" (zh / Hans / CN) is returned.
    if (likelySubtags(candidate) == wanted) return candidate;
  }
  return std::nullopt;
}

}  // namespace orvo::models
