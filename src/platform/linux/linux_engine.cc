#include "platform/linux/linux_engine.h"

#include <functional>
#include <utility>

#include "engine/result_channel.h"
#include "platform/linux/sphinx/sphinx_recognizer.h"

namespace orvo {
namespace {

sphinx::SphinxModel toSphinxModel(const models::InstalledModel& m) {
  return {m.acousticModelDir, m.dictionaryPath, m.languageModelPath, m.sampleRate,
          m.description};
}

Status noRecognizerFor(const models::InstalledModel& m) {
  return Status::Error("无法加载语音识别模型：没有读取此模型的识别器（" +
                       m.modelDir + "）");
}

Status validateModel(const models::InstalledModel& m) {
  if (m.engine != models::ModelEngine::kPocketSphinx) return noRecognizerFor(m);
  return sphinx::validateSphinxModel(toSphinxModel(m));
}

class LinuxEngine final : public SpeechEngine {
 public:
  LinuxEngine(models::ModelStoreConfig config, std::function<bool()> requiredFilesPresent)
      : requiredFilesPresent_(std::move(requiredFilesPresent)),
        store_(std::make_shared<models::ModelStore>(std::move(config), validateModel)) {}

  std::string engineId() const override { return kSphinxEngineId; }

  // The recogniser is linked in; what it needs besides may be missing.
  bool isAvailable() override { return requiredFilesPresent_(); }

  std::vector<Locale> supportedLocales() override { return store_->supportedLocales(); }
  std::vector<Locale> installedLocales() override { return store_->installedLocales(); }
  std::optional<Locale> supportedLocale(const Locale& locale) override {
    return store_->equivalentSupported(locale);
  }

  std::shared_ptr<SpeechTranscriber> makeTranscriber(
      const Locale& locale, const TranscriberOptions& options) override {
    return std::make_shared<ChannelTranscriber>(locale, options);
  }

  AssetStatus assetStatus(const ModuleList& modules) override {
    if (modules.empty()) return AssetStatus::kUnsupported;
    return store_->status(modules.front()->locale());
  }
  std::vector<Locale> reservedLocales() override { return store_->reservedLocales(); }
  StatusOr<bool> reserve(const Locale& locale) override { return store_->reserve(locale); }
  StatusOr<std::unique_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const ModuleList& modules) override {
    if (modules.empty()) return std::unique_ptr<AssetInstallationRequest>();
    return store_->installationRequest(modules.front()->locale());
  }

  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const ModuleList& modules,
                                               const AnalyzerOptions&) override {
    std::shared_ptr<models::ModelStore> store = store_;
    return sphinx::makeSphinxAnalyzer(
        modules, [store](const Locale& locale) -> StatusOr<sphinx::SphinxModel> {
          StatusOr<models::InstalledModel> model = store->installedModel(locale);
          if (!model.ok()) return model.status();
          if (model.value().engine != models::ModelEngine::kPocketSphinx) {
            return noRecognizerFor(model.value());
          }
          return toSphinxModel(model.value());
        });
  }

 private:
  std::function<bool()> requiredFilesPresent_;
  std::shared_ptr<models::ModelStore> store_;
};

}  // namespace

std::unique_ptr<SpeechEngine> makeLinuxEngine(models::ModelStoreConfig config,
                                              std::function<bool()> requiredFilesPresent) {
  return std::make_unique<LinuxEngine>(std::move(config), std::move(requiredFilesPresent));
}

}  // namespace orvo
