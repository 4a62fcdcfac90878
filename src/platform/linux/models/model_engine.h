// Which recogniser reads a model.
#ifndef ORVO_PLATFORM_LINUX_MODELS_MODEL_ENGINE_H_
#define ORVO_PLATFORM_LINUX_MODELS_MODEL_ENGINE_H_

namespace orvo::models {

enum class ModelEngine {
  kPocketSphinx,  // acoustic model folder, dictionary, language model
  kVosk,          // one Kaldi model folder (am/, conf/, graph/, ivector/)
};

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_MODEL_ENGINE_H_
