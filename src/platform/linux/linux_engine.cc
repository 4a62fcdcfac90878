#include "platform/linux/linux_engine.h"

#include <functional>
#include <utility>

#include "engine/result_channel.h"
#include "platform/linux/sphinx/sphinx_analyzer.h"
#include "platform/linux/sphinx/sphinx_model_check.h"
#include "platform/linux/required_files.h"
#include "platform/linux/vosk/static_graph.h"
#include "platform/linux/vosk/vosk_recognizer.h"

namespace orvo {
namespace {

vosk::VoskModelFiles toVoskModel(const models::InstalledModel& m) {
  return {m.modelDir, m.sampleRate, m.description};
}

using ModelLookup =
    std::function<StatusOr<models::InstalledModel>(const Locale&)>;

// A Vosk model being installed gets its static graph (static_graph.h)
// before it is checked, so that the check loads what decoding will. A
// graph that cannot be composed leaves the model to decode from its
// graph's parts, as it would without this step.
Status prepareVoskModel(const models::InstalledModel& m) {
  if (std::optional<std::string> dir = executableDir()) {
    const RequiredFile module{kGraphModuleFile, privateFileCandidates(*dir, kGraphModuleFile)};
    (void)vosk::composeStaticGraph(m.modelDir, locate(module).value_or(""));
  }
  return vosk::validateVoskModel(toVoskModel(m));
}

// One recogniser: the kind of model it reads, how it prepares and checks
// a model being installed, and its analyzer.
struct Backend {
  models::ModelEngine engine;
  Status (*validate)(const models::InstalledModel&);
  std::unique_ptr<SpeechAnalyzer> (*makeAnalyzer)(const ModuleList&, ModelLookup);
};

// The recogniser serves every model of its kind: the store decides which
// model (so which kind) a locale gets; en-US has the Vosk model first.
const Backend kBackends[] = {
    {models::ModelEngine::kVosk,
     prepareVoskModel,
     [](const ModuleList& modules, ModelLookup lookup) {
       return vosk::makeVoskAnalyzer(
           modules, [lookup](const Locale& locale) -> StatusOr<vosk::VoskModelFiles> {
             StatusOr<models::InstalledModel> m = lookup(locale);
             if (!m.ok()) return m.status();
             return toVoskModel(m.value());
           });
     }},
    {models::ModelEngine::kPocketSphinx,
     [](const models::InstalledModel& m) {
       return sphinx::validateSphinxModel(m);
     },
     [](const ModuleList& modules, ModelLookup lookup) {
       return sphinx::makeSphinxAnalyzer(
           modules, [lookup](const Locale& locale) -> StatusOr<sphinx::SphinxModel> {
             StatusOr<models::InstalledModel> m = lookup(locale);
             if (!m.ok()) return m.status();
             // The store's model is the recogniser's; the rest is the store's.
             return static_cast<const sphinx::SphinxModel&>(m.value());
           });
     }},
};

const Backend* backendFor(models::ModelEngine engine) {
  for (const Backend& b : kBackends) {
    if (b.engine == engine) return &b;
  }
  return nullptr;
}

Status noRecognizerFor(const models::InstalledModel& m) {
  return Status::Error("无法加载语音识别模型：没有读取此模型的识别器（" +
                       m.modelDir + "）");
}

Status validateModel(const models::InstalledModel& m) {
  const Backend* backend = backendFor(m.engine);
  if (backend == nullptr) return noRecognizerFor(m);
  return backend->validate(m);
}

// Fails every module's channel with `status` when analyzeSequence() is
// called: the analysis cannot start.
class FailedAnalyzer final : public SpeechAnalyzer {
 public:
  FailedAnalyzer(const ModuleList& modules, Status status) : status_(std::move(status)) {
    for (const auto& module : modules) {
      if (auto* t = dynamic_cast<ChannelTranscriber*>(module.get())) {
        channels_.push_back(&t->channel());
      }
    }
  }
  ~FailedAnalyzer() override {
    for (ResultChannel* c : channels_) c->fail(status_);
  }
  StatusOr<std::optional<double>> analyzeSequence(AudioFile&) override {
    for (ResultChannel* c : channels_) c->fail(status_);
    return status_;
  }
  Status finalizeAndFinish(double) override { return status_; }
  Status finalizeAndFinishThroughEndOfInput() override { return status_; }

 private:
  Status status_;
  std::vector<ResultChannel*> channels_;
};

class LinuxEngine final : public SpeechEngine {
 public:
  LinuxEngine(models::ModelStoreConfig config, std::function<bool()> requiredFilesPresent)
      : requiredFilesPresent_(std::move(requiredFilesPresent)),
        store_(std::make_shared<models::ModelStore>(std::move(config), validateModel)) {}

  std::string engineId() const override { return kLinuxEngineId; }

  // The recognisers are built in (libvosk is loaded when an analysis
  // needs it); what they need besides may be missing.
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

  // The model of the first module's locale decides the recogniser. The
  // model is looked up once here and once more when the analysis starts
  // (the analyzers resolve lazily); both answer from the same store.
  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const ModuleList& modules,
                                               const AnalyzerOptions&) override {
    std::shared_ptr<models::ModelStore> store = store_;
    ModelLookup lookup = [store](const Locale& locale) {
      return store->installedModel(locale);
    };
    models::ModelEngine engine = models::ModelEngine::kPocketSphinx;
    if (!modules.empty()) {
      StatusOr<models::InstalledModel> model = lookup(modules.front()->locale());
      if (model.ok()) {
        const Backend* backend = backendFor(model.value().engine);
        if (backend == nullptr) {
          return std::make_unique<FailedAnalyzer>(modules, noRecognizerFor(model.value()));
        }
        engine = model.value().engine;
      }
      // Without a model, either analyzer reports the store's failure.
    }
    return backendFor(engine)->makeAnalyzer(modules, std::move(lookup));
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
