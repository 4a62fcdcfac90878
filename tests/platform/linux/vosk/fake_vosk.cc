// A stand-in for libvosk with the same C entry points, whose behaviour the
// model folder's name chooses, to test how the recogniser meets a library
// that fails: the name's last part is one of
//   "null-model"       vosk_model_new gives NULL
//   "throws-on-load"   vosk_model_new throws a C++ exception
//   "throws"           vosk_recognizer_accept_waveform_s throws
//   "bad-alloc"        vosk_recognizer_accept_waveform_s throws std::bad_alloc
//   "aborts"           vosk_recognizer_accept_waveform_s calls abort()
//   "fails"            vosk_recognizer_accept_waveform_s returns -1
//   anything else      one result, "fake words", per chunk
// It writes to std::cerr as the real library does.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

extern "C" {

struct VoskModel {
  std::string mode;
};
struct VoskRecognizer {
  VoskModel* model;
  long samples = 0;
};

__attribute__((visibility("default"))) void vosk_set_log_level(int) {}

__attribute__((visibility("default"))) VoskModel* vosk_model_new(const char* path) {
  std::string p = path;
  const std::string mode = p.substr(p.find_last_of('/') + 1);
  std::cerr << "LOG (VoskAPI:ReadDataFiles():model.cc:213) Decoding params from " << p << "\n";
  if (mode == "null-model") {
    std::cerr << "ERROR (VoskAPI:Read():kaldi-matrix.cc:1620) Failed to read matrix from stream.\n";
    return nullptr;
  }
  if (mode == "throws-on-load") throw std::runtime_error("fake load failure");
  return new VoskModel{mode};
}

__attribute__((visibility("default"))) void vosk_model_free(VoskModel* model) { delete model; }

__attribute__((visibility("default"))) VoskRecognizer* vosk_recognizer_new(VoskModel* model,
                                                                           float) {
  return new VoskRecognizer{model};
}

__attribute__((visibility("default"))) void vosk_recognizer_set_words(VoskRecognizer*, int) {}

__attribute__((visibility("default"))) int vosk_recognizer_accept_waveform_s(
    VoskRecognizer* r, const short*, int length) {
  const std::string& mode = r->model->mode;
  // The trial decode when the model loads passes; the failures come with
  // the first chunk of real audio (longer than the probe's second).
  r->samples += length;
  if (r->samples > 20000) {
    if (mode == "throws") throw std::runtime_error("fake decoding failure");
    if (mode == "bad-alloc") throw std::bad_alloc();
    if (mode == "aborts") std::abort();
    if (mode == "fails") return -1;
  }
  return 0;
}

__attribute__((visibility("default"))) const char* vosk_recognizer_result(VoskRecognizer*) {
  return "{\"text\": \"\"}";
}

__attribute__((visibility("default"))) const char* vosk_recognizer_final_result(
    VoskRecognizer* r) {
  if (r->samples < 16000) return "{\"text\": \"\"}";
  return "{\"result\": [{\"conf\": 1.0, \"end\": 0.5, \"start\": 0.1, \"word\": \"fake\"},"
         " {\"conf\": 1.0, \"end\": 0.9, \"start\": 0.6, \"word\": \"words\"}],"
         " \"text\": \"fake words\"}";
}

__attribute__((visibility("default"))) void vosk_recognizer_reset(VoskRecognizer* r) {
  r->samples = 0;
}

__attribute__((visibility("default"))) void vosk_recognizer_free(VoskRecognizer* r) { delete r; }

}  // extern "C"
