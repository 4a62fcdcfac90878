// A PocketSphinx model as the recogniser loads it: plain data that depends
// on nothing, so that the model store's installed model can be one
// (models::InstalledModel) without the store depending on the recogniser
// or the recogniser on the store.
#ifndef ORVO_PLATFORM_LINUX_SPHINX_SPHINX_MODEL_H_
#define ORVO_PLATFORM_LINUX_SPHINX_SPHINX_MODEL_H_

#include <string>

namespace orvo::sphinx {

// The three parts of a PocketSphinx model, as files on disk.
struct SphinxModel {
  std::string acousticModelDir;
  std::string dictionaryPath;
  std::string languageModelPath;  // ARPA text or the library's binary form
  int sampleRate = 16000;         // from the acoustic model's feat.params
  // Which model this is (locale, name, folder), put after the prefix of a
  // failure to load it; may be empty.
  std::string description = {};
};

}  // namespace orvo::sphinx

#endif  // ORVO_PLATFORM_LINUX_SPHINX_SPHINX_MODEL_H_
