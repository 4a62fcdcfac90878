// The error records' codes and messages. Callers match these texts: they
// stay byte for byte as they are.
#ifndef ORVO_OUTPUT_ERROR_CODES_H_
#define ORVO_OUTPUT_ERROR_CODES_H_

#include <string_view>

namespace orvo::errors {

inline constexpr std::string_view kRequiresMacos26 = "requires_macos_26";
inline constexpr std::string_view kRequiresMacos26Message =
    "本地离线转写需要 macOS 26 或更高版本";

inline constexpr std::string_view kMissingInput = "missing_input";
inline constexpr std::string_view kMissingInputMessage =
    "缺少 --input 音频文件路径";

inline constexpr std::string_view kUnknownCommand = "unknown_command";
// Followed by the command word as typed.
inline constexpr std::string_view kUnknownCommandPrefix = "不支持的命令：";

inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kUnavailableMessage =
    "当前设备不支持 Apple 本地 SpeechAnalyzer 语音识别";

inline constexpr std::string_view kFileNotFound = "file_not_found";
inline constexpr std::string_view kFileNotFoundMessage =
    "找不到待转录的音频文件";

inline constexpr std::string_view kUnsupportedLocale = "unsupported_locale";
inline constexpr std::string_view kUnsupportedLocaleMessage =
    "当前系统未找到可用的语音识别语言模型";

inline constexpr std::string_view kAssetInstallFailed = "asset_install_failed";
// Followed by the failure's description.
inline constexpr std::string_view kAssetInstallFailedPrefix =
    "语音模型准备失败：";

inline constexpr std::string_view kTranscriptionFailed = "transcription_failed";
// Followed by the failure's description.
inline constexpr std::string_view kTranscriptionFailedPrefix =
    "本地转写失败：";

}  // namespace orvo::errors

#endif  // ORVO_OUTPUT_ERROR_CODES_H_
