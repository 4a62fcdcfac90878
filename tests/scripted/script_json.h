// The scripted services' script, and how it is read from JSON.
//
// Every key is optional and defaults to the C++ default of its field; an
// unknown key, or a value of the wrong kind, is an error (so that a typing
// error in a test's script fails the test instead of being ignored).
//
//   {
//     "engine": {
//       "id": "cmu-pocketsphinx",
//       "available": true,
//       "supportedLocales": ["en_US", "zh_CN"],
//       "installedLocales": ["en_US"],
//       "equivalents": {"zh-CN": "zh_CN"},
//       "assets": {
//         "status": "installed" | "unsupported" | "supported" | "downloading",
//         "reservedLocales": ["zh_CN"],
//         "reserve": true | false | ERROR,
//         "installationRequest": "none" | "request" | {"error": ERROR},
//         "progress": [0, 0.5, {"fraction": 1, "reads": 3}],
//         "download": {"waitFor": "nothing" | "progress" | "gate" | {"file": PATH}
//                                 | {"reads": N},
//                      "error": ERROR}
//       },
//       "analyzer": {
//         "results": [RESULT, ...],
//         "waitAtGate": false,
//         "awaitReader": false,
//         "analyzeError": ERROR,
//         "lastSampleTime": 3.5 | null,
//         "finalizeResults": [RESULT, ...],
//         "finalizeError": ERROR,
//         "streamError": ERROR,
//         "readPcm": 16000
//       }
//     },
//     "platform": {
//       "osVersion": [26, 0, 0] | "26.0.0" (missing trailing parts are 0),
//       "minimumOsVersion": [26, 0, 0] | "26.0.0",
//       "preferredLanguages": ["fr_FR"],
//       "existingPaths": ["/some/path"] | "real"
//     },
//     "media": "real" | {
//       "containerDuration": 12.5 | null,
//       "openError": ERROR,
//       "sampleRate": 16000,
//       "length": 48000,
//       "openPcmError": ERROR,
//       "pcm": [0, 120, -120],
//       "readError": ERROR
//     }
//   }
//
// ERROR is a description text or {"description": ..., "domain": ...,
// "code": ...}. RESULT is {"isFinal": true, "text": ..., "start": 0,
// "duration": 0} ("isFinal" defaults to true, times to 0). Wherever a number
// is read, the texts "nan", "inf" and "-inf" stand for the values JSON
// cannot hold.
#ifndef ORVO_TESTS_SCRIPTED_SCRIPT_JSON_H_
#define ORVO_TESTS_SCRIPTED_SCRIPT_JSON_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/status.h"
#include "scripted/scripted_engine.h"
#include "scripted/scripted_media.h"
#include "scripted/scripted_platform.h"

namespace orvo::scripted {

struct Script {
  EngineScript engine;
  PlatformScript platform;
  MediaScript media;
  // "media": "real": the real media reader (behind a RecordingMediaReader)
  // instead of the scripted one.
  bool realMedia = false;
};

StatusOr<Script> parseScript(const nlohmann::json& json);
StatusOr<Script> parseScriptText(std::string_view text);
StatusOr<Script> loadScriptFile(const std::string& path);

}  // namespace orvo::scripted

#endif  // ORVO_TESTS_SCRIPTED_SCRIPT_JSON_H_
