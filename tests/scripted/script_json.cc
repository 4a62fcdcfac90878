/*
 * Turns a JSON script into a Script by recursive descent: small readers each convert one JSON
 * value, and the larger ones fill a section of the Script, touching only the fields whose key is
 * present. Each reader carries the dotted path of its value, so that a mistake is reported with
 * its place. The first mistake throws ScriptError and abandons the whole parse; parseScript is
 * where it is caught and becomes a Status. loadScriptFile passes its text to parseScriptText,
 * which passes the parsed JSON to parseScript.
 */
#include "scripted/script_json.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace orvo::scripted {
namespace {

using nlohmann::json;

// Thrown only inside this file and turned into a Status by parseScript.
class ScriptError : public std::runtime_error {
 public:
  ScriptError(const std::string& path, const std::string& what)
      : std::runtime_error("script " + (path.empty() ? "<root>" : path) + ": " +
                           what) {}
};

// The top-level path is empty and gets no leading dot: child("", "engin") is "engin", while
// child("engine", "available") is "engine.available".
std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string element(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// Runs before a reader looks up its keys, so that a misspelt key is refused instead of passing for
// an absent one. It does not demand that any key be present; a caller that needs one tests for it
// itself.
void requireObject(const json& j, const std::string& path,
                   std::initializer_list<std::string_view> keys) {
  if (!j.is_object()) throw ScriptError(path, "expected an object");
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (std::string_view k : keys) known = known || key == k;
    if (!known) throw ScriptError(child(path, key), "unknown key");
  }
}

bool boolean(const json& j, const std::string& path) {
  if (!j.is_boolean()) throw ScriptError(path, "expected true or false");
  return j.get<bool>();
}

std::string text(const json& j, const std::string& path) {
  if (!j.is_string()) throw ScriptError(path, "expected a text");
  return j.get<std::string>();
}

// Whole and fractional numbers both come back as double. The three texts are matched exactly, so
// "NaN" or a quoted "2.5" is refused.
double number(const json& j, const std::string& path) {
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
  }
  throw ScriptError(path, "expected a number, \"nan\", \"inf\" or \"-inf\"");
}

// Null means an explicit "no value". That differs from leaving the key out, in which case the
// caller skips this function and the field keeps its default.
std::optional<double> optionalNumber(const json& j, const std::string& path) {
  if (j.is_null()) return std::nullopt;
  return number(j, path);
}

// nlohmann::json stores a number written as 3.0 or 1e3 as floating point, so it is refused here
// even though its value is whole.
std::int64_t integer(const json& j, const std::string& path) {
  if (!j.is_number_integer()) throw ScriptError(path, "expected an integer");
  return j.get<std::int64_t>();
}

std::vector<std::string> texts(const json& j, const std::string& path) {
  if (!j.is_array()) throw ScriptError(path, "expected an array of texts");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < j.size(); ++i) out.push_back(text(j[i], element(path, i)));
  return out;
}

// A plain text becomes the description, with an empty domain and code 0. The object form must have
// a description and keeps the field's default for a domain or code it leaves out.
ScriptedError error(const json& j, const std::string& path) {
  if (j.is_string()) return ScriptedError{j.get<std::string>(), {}, 0};
  requireObject(j, path, {"description", "domain", "code"});
  ScriptedError e;
  // The const operator[] of nlohmann::json requires the key to exist, so presence is tested before
  // each lookup, here and in the other readers.
  if (!j.contains("description")) throw ScriptError(path, "needs a description");
  e.description = text(j["description"], child(path, "description"));
  if (j.contains("domain")) e.domain = text(j["domain"], child(path, "domain"));
  if (j.contains("code")) {
    e.code = static_cast<int>(integer(j["code"], child(path, "code")));
  }
  return e;
}

// Only the text is mandatory. A missing one is reported at the result itself, such as
// engine.analyzer.results[0], because there is no child value to point at.
SpeechResult result(const json& j, const std::string& path) {
  requireObject(j, path, {"isFinal", "text", "start", "duration"});
  SpeechResult r;
  r.isFinal = true;
  if (j.contains("isFinal")) r.isFinal = boolean(j["isFinal"], child(path, "isFinal"));
  if (!j.contains("text")) throw ScriptError(path, "needs a text");
  r.text = text(j["text"], child(path, "text"));
  if (j.contains("start")) r.startSeconds = number(j["start"], child(path, "start"));
  if (j.contains("duration")) {
    r.durationSeconds = number(j["duration"], child(path, "duration"));
  }
  return r;
}

std::vector<SpeechResult> results(const json& j, const std::string& path) {
  if (!j.is_array()) throw ScriptError(path, "expected an array of results");
  std::vector<SpeechResult> out;
  for (std::size_t i = 0; i < j.size(); ++i) out.push_back(result(j[i], element(path, i)));
  return out;
}

// Both forms are first collected as 64-bit parts and then share the count, padding and range
// checks. A value that is neither array nor string leaves the parts empty and fails the count
// check.
OsVersion version(const json& j, const std::string& path) {
  std::vector<std::int64_t> parts;
  if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) {
      parts.push_back(integer(j[i], element(path, i)));
    }
  } else if (j.is_string()) {
    std::istringstream in(j.get<std::string>());
    std::string piece;
    while (std::getline(in, piece, '.')) {
      // Two dots in a row give an empty piece, so "26..1" is refused here, as are signs, spaces
      // and letters.
      if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) {
        throw ScriptError(path, "expected major.minor.patch");
      }
      // With at most nine digits the largest piece is 999999999, so stoll cannot overflow and the
      // value fits an int.
      if (piece.size() > 9) throw ScriptError(path, "version component out of range");
      parts.push_back(std::stoll(piece));
    }
  }
  // Missing trailing components are 0, as in a version "26.1".
  if (parts.empty() || parts.size() > 3) {
    throw ScriptError(path, "expected [major, minor, patch] or \"major.minor.patch\"");
  }
  parts.resize(3, 0);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Matters for the array form, whose integers may be negative or wider than an int; the casts
    // below would change such values silently.
    if (parts[i] < 0 || parts[i] > std::numeric_limits<int>::max()) {
      throw ScriptError(path, "version component out of range");
    }
  }
  return OsVersion{static_cast<int>(parts[0]), static_cast<int>(parts[1]),
                   static_cast<int>(parts[2])};
}

AssetStatus assetStatus(const json& j, const std::string& path) {
  const std::string s = text(j, path);
  if (s == "installed") return AssetStatus::kInstalled;
  if (s == "unsupported") return AssetStatus::kUnsupported;
  if (s == "supported") return AssetStatus::kSupported;
  if (s == "downloading") return AssetStatus::kDownloading;
  throw ScriptError(path, "unknown asset status \"" + s + "\"");
}

// Bare numbers and objects may be mixed in one array: [0, {"fraction": 1, "reads": 3}] gives two
// steps, the second lasting three readings and the first keeping the default number of reads.
std::vector<ProgressStep> progressSteps(const json& j, const std::string& path) {
  if (!j.is_array()) throw ScriptError(path, "expected an array of steps");
  std::vector<ProgressStep> steps;
  for (std::size_t i = 0; i < j.size(); ++i) {
    const std::string at = element(path, i);
    ProgressStep step;
    if (j[i].is_object()) {
      requireObject(j[i], at, {"fraction", "reads"});
      if (!j[i].contains("fraction")) throw ScriptError(at, "needs a fraction");
      step.fraction = number(j[i]["fraction"], child(at, "fraction"));
      if (j[i].contains("reads")) {
        step.reads = static_cast<int>(integer(j[i]["reads"], child(at, "reads")));
        if (step.reads < 1) throw ScriptError(child(at, "reads"), "must be at least 1");
      }
    } else {
      step.fraction = number(j[i], at);
    }
    steps.push_back(step);
  }
  return steps;
}

// The two keys are independent, so a script can make the download wait first and then fail.
void readDownload(const json& j, const std::string& path, InstallationScript& out) {
  requireObject(j, path, {"waitFor", "error"});
  if (j.contains("waitFor")) {
    const json& w = j["waitFor"];
    const std::string at = child(path, "waitFor");
    if (w.is_object()) {
      requireObject(w, at, {"file", "reads"});
      // Equal answers mean that both keys are there or neither is. Exactly one is needed, so {} is
      // refused, and so is an object with both.
      if (w.contains("file") == w.contains("reads")) {
        throw ScriptError(at, "needs a file or a number of reads");
      }
      if (w.contains("file")) {
        out.downloadWaitsFor = DownloadWait::kFile;
        out.downloadFile = text(w["file"], child(at, "file"));
      } else {
        out.downloadWaitsFor = DownloadWait::kReads;
        out.downloadAfterReads = static_cast<int>(integer(w["reads"], child(at, "reads")));
        if (out.downloadAfterReads < 0) throw ScriptError(child(at, "reads"), "must not be negative");
      }
    } else {
      const std::string s = text(w, at);
      if (s == "nothing") {
        out.downloadWaitsFor = DownloadWait::kNothing;
      } else if (s == "progress") {
        out.downloadWaitsFor = DownloadWait::kProgress;
      } else if (s == "gate") {
        out.downloadWaitsFor = DownloadWait::kGate;
      } else {
        throw ScriptError(at, "unknown wait \"" + s + "\"");
      }
    }
  }
  if (j.contains("error")) out.downloadError = error(j["error"], child(path, "error"));
}

void readAssets(const json& j, const std::string& path, EngineScript& out) {
  requireObject(j, path, {"status", "reservedLocales", "reserve",
                          "installationRequest", "progress", "download"});
  if (j.contains("status")) out.assetStatus = assetStatus(j["status"], child(path, "status"));
  if (j.contains("reservedLocales")) {
    out.reservedLocales = texts(j["reservedLocales"], child(path, "reservedLocales"));
  }
  if (j.contains("reserve")) {
    const json& r = j["reserve"];
    // A boolean is the answer to the reservation. Any other value is read as an error, so a number
    // here is reported as "expected an object".
    if (r.is_boolean()) {
      out.reserveResult = r.get<bool>();
    } else {
      out.reserveError = error(r, child(path, "reserve"));
    }
  }
  InstallationScript& installation = out.installation;
  if (j.contains("installationRequest")) {
    const json& r = j["installationRequest"];
    const std::string at = child(path, "installationRequest");
    if (r.is_object()) {
      requireObject(r, at, {"error"});
      if (!r.contains("error")) throw ScriptError(at, "needs an error");
      installation.request = InstallationRequestMode::kFailure;
      installation.requestError = error(r["error"], child(at, "error"));
    } else {
      const std::string s = text(r, at);
      if (s == "none") {
        installation.request = InstallationRequestMode::kNone;
      } else if (s == "request") {
        installation.request = InstallationRequestMode::kRequest;
      } else {
        throw ScriptError(at, "expected \"none\", \"request\" or {\"error\": ...}");
      }
    }
  }
  if (j.contains("progress")) {
    installation.progress = progressSteps(j["progress"], child(path, "progress"));
  }
  if (j.contains("download")) readDownload(j["download"], child(path, "download"), installation);
}

// No combination of keys is refused: results may stand beside analyzeError, finalizeError or
// streamError, so a script can deliver something and still fail.
void readAnalyzer(const json& j, const std::string& path, AnalyzerScript& out) {
  requireObject(j, path, {"results", "waitAtGate", "awaitReader", "analyzeError", "lastSampleTime",
                          "finalizeResults", "finalizeError", "streamError", "readPcm"});
  if (j.contains("readPcm")) {
    const double rate = number(j["readPcm"], child(path, "readPcm"));
    // The range test is negated so that NaN fails it too, and it comes first because the cast to
    // int is only defined for values that fit. 16000 passes, 0.5 fails the range and 8000.5 fails
    // the whole-number test.
    if (!(rate >= 1 && rate <= 1e6) || rate != static_cast<int>(rate)) {
      throw ScriptError(child(path, "readPcm"), "expected a sample rate");
    }
    out.readPcmAtRate = static_cast<int>(rate);
  }
  if (j.contains("results")) out.results = results(j["results"], child(path, "results"));
  if (j.contains("waitAtGate")) out.waitAtGate = boolean(j["waitAtGate"], child(path, "waitAtGate"));
  if (j.contains("awaitReader")) {
    out.awaitReader = boolean(j["awaitReader"], child(path, "awaitReader"));
  }
  if (j.contains("analyzeError")) {
    out.analyzeError = error(j["analyzeError"], child(path, "analyzeError"));
  }
  if (j.contains("lastSampleTime")) {
    out.lastSampleSeconds = optionalNumber(j["lastSampleTime"], child(path, "lastSampleTime"));
  }
  if (j.contains("finalizeResults")) {
    out.finalizeResults = results(j["finalizeResults"], child(path, "finalizeResults"));
  }
  if (j.contains("finalizeError")) {
    out.finalizeError = error(j["finalizeError"], child(path, "finalizeError"));
  }
  if (j.contains("streamError")) {
    out.streamError = error(j["streamError"], child(path, "streamError"));
  }
}

// The locale lists and equivalents are not checked against one another, so a script may describe
// an engine whose answers disagree.
void readEngine(const json& j, const std::string& path, EngineScript& out) {
  requireObject(j, path, {"id", "available", "supportedLocales", "installedLocales",
                          "equivalents", "assets", "analyzer"});
  if (j.contains("id")) out.engineId = text(j["id"], child(path, "id"));
  if (j.contains("available")) out.available = boolean(j["available"], child(path, "available"));
  if (j.contains("supportedLocales")) {
    out.supportedLocales = texts(j["supportedLocales"], child(path, "supportedLocales"));
  }
  if (j.contains("installedLocales")) {
    out.installedLocales = texts(j["installedLocales"], child(path, "installedLocales"));
  }
  if (j.contains("equivalents")) {
    const json& e = j["equivalents"];
    const std::string at = child(path, "equivalents");
    // The keys are locale names chosen by the script, so requireObject with its fixed list does
    // not fit and only the kind is checked.
    if (!e.is_object()) throw ScriptError(at, "expected an object of texts");
    for (const auto& [key, value] : e.items()) {
      out.equivalents[key] = text(value, child(at, key));
    }
  }
  if (j.contains("assets")) readAssets(j["assets"], child(path, "assets"), out);
  if (j.contains("analyzer")) readAnalyzer(j["analyzer"], child(path, "analyzer"), out.analyzer);
}

void readPlatform(const json& j, const std::string& path, PlatformScript& out) {
  requireObject(j, path, {"osVersion", "minimumOsVersion", "preferredLanguages",
                          "existingPaths"});
  if (j.contains("osVersion")) out.osVersion = version(j["osVersion"], child(path, "osVersion"));
  if (j.contains("minimumOsVersion")) {
    out.minimumOsVersion = version(j["minimumOsVersion"], child(path, "minimumOsVersion"));
  }
  if (j.contains("preferredLanguages")) {
    out.preferredLanguages = texts(j["preferredLanguages"], child(path, "preferredLanguages"));
  }
  if (j.contains("existingPaths")) {
    const json& p = j["existingPaths"];
    // "real" empties the optional, which stands for the real file system, while an array sets the
    // list even when it is empty. Any other text falls through to texts() and is refused.
    if (p.is_string() && p.get<std::string>() == "real") {
      out.existingPaths.reset();
    } else {
      out.existingPaths = texts(p, child(path, "existingPaths"));
    }
  }
}

// Takes the whole Script because the text "real" sets realMedia, which lies beside the
// MediaScript; the latter then keeps its defaults.
void readMedia(const json& j, const std::string& path, Script& out) {
  if (j.is_string()) {
    if (j.get<std::string>() != "real") throw ScriptError(path, "expected \"real\" or an object");
    out.realMedia = true;
    return;
  }
  requireObject(j, path, {"containerDuration", "openError", "sampleRate", "length",
                          "openPcmError", "pcm", "readError"});
  MediaScript& m = out.media;
  if (j.contains("containerDuration")) {
    m.containerDuration = optionalNumber(j["containerDuration"], child(path, "containerDuration"));
  }
  if (j.contains("openError")) m.openError = error(j["openError"], child(path, "openError"));
  if (j.contains("sampleRate")) m.sampleRate = number(j["sampleRate"], child(path, "sampleRate"));
  if (j.contains("length")) m.length = integer(j["length"], child(path, "length"));
  if (j.contains("openPcmError")) {
    m.openPcmError = error(j["openPcmError"], child(path, "openPcmError"));
  }
  if (j.contains("pcm")) {
    const json& pcm = j["pcm"];
    const std::string at = child(path, "pcm");
    if (!pcm.is_array()) throw ScriptError(at, "expected an array of samples");
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      const std::int64_t v = integer(pcm[i], element(at, i));
      // Checked before the narrowing cast, which would turn 32768 into -32768.
      if (v < -32768 || v > 32767) throw ScriptError(element(at, i), "not a 16-bit sample");
      m.pcm.push_back(static_cast<std::int16_t>(v));
    }
  }
  if (j.contains("readError")) m.readError = error(j["readError"], child(path, "readError"));
}

}  // namespace

// The sections are read in the order engine, platform, media, so of several mistakes only the
// first one met is reported. The Script is local to the try block, so a failure never hands out a
// half-filled one.
StatusOr<Script> parseScript(const nlohmann::json& json) {
  try {
    Script script;
    requireObject(json, "", {"engine", "platform", "media"});
    if (json.contains("engine")) readEngine(json["engine"], "engine", script.engine);
    if (json.contains("platform")) readPlatform(json["platform"], "platform", script.platform);
    if (json.contains("media")) readMedia(json["media"], "media", script);
    return script;
  } catch (const std::exception& e) {
    // Catching std::exception covers ScriptError as well as the exceptions nlohmann::json throws
    // itself.
    return Status::Error(e.what());
  }
}

StatusOr<Script> parseScriptText(std::string_view text) {
  // The last argument turns parse exceptions off: malformed text gives a discarded value, tested
  // next, instead of an exception that would escape, as parseScript's try block is not yet
  // entered.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return Status::Error("script is not valid JSON");
  return parseScript(json);
}

// Puts the file's path before the message, so that a failure reads "PATH: script engine.available:
// expected true or false".
StatusOr<Script> loadScriptFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("cannot read script " + path);
  std::ostringstream text;
  text << in.rdbuf();
  StatusOr<Script> script = parseScriptText(text.str());
  if (!script.ok()) return Status::Error(path + ": " + script.status().description());
  return script;
}

}  // namespace orvo::scripted
