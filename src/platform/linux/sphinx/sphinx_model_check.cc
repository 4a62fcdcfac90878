#include "platform/linux/sphinx/sphinx_model_check.h"

#include <atomic>
#include <string>

#include "platform/linux/sphinx/sphinx_decoder.h"
#include "platform/linux/sphinx/sphinx_library.h"
#include "platform/linux/sphinx/trial_process.h"

namespace orvo::sphinx {

// The library may end the process or crash on a damaged model file
// instead of reporting it, so the trial load runs in a child process.
Status validateSphinxModel(const SphinxModel& model) {
  installSilentLog();
  Status files = checkModelFiles(model);
  if (!files.ok()) return files;
  return runTrialInChild(
      [&model] {
        StatusOr<std::unique_ptr<SphinxDecoder>> decoder =
            SphinxDecoder::create(model, defaultDecoderSettings());
        if (!decoder.ok()) return decoder.status();
        const std::atomic<bool> never{false};
        return decoder.value()->decode(probeAudio(model.sampleRate), [](Utterance) {}, never);
      },
      Status::Error("无法加载语音识别模型：模型文件已损坏（识别器异常退出）"));
}

}  // namespace orvo::sphinx
