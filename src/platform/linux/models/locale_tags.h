// Locale identifiers as the model store sees them: language tags checked
// and maximised with ICU. They are normalised and compared as
// locale/locale_id.h says.
#ifndef ORVO_PLATFORM_LINUX_MODELS_LOCALE_TAGS_H_
#define ORVO_PLATFORM_LINUX_MODELS_LOCALE_TAGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::models {

// Likely subtags of a language tag: language, script and region after
// ICU's maximisation ("zh" gives zh / Hans / CN).
struct LikelySubtags {
  std::string language;
  std::string script;
  std::string region;

  friend bool operator==(const LikelySubtags&, const LikelySubtags&) = default;
};

// The likely subtags of `id` (with "_" read as "-"), or nullopt unless the
// whole text parses as a language tag with a real language (not empty,
// "und" or "root"): "", "-", "und", "root" and "x-private" have none.
std::optional<LikelySubtags> likelySubtags(std::string_view id);

// Whether `id` may name a catalogue entry and a folder of the store: a
// whole language tag with a real language, made only of ASCII letters,
// digits and "-" (never "/", "." or "..").
bool isStoreLocaleTag(std::string_view id);

// `id` (a store locale tag) in ICU's canonical letter case ("ZH-cn" gives
// "zh-CN"), or nullopt when it is no store locale tag.
std::optional<std::string> canonicalTag(std::string_view id);

// The first of `candidates` whose likely subtags equal those of `id`, or
// nullopt (also when `id` has none).
std::optional<std::string> equivalentTag(
    std::string_view id, const std::vector<std::string>& candidates);

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_LOCALE_TAGS_H_
