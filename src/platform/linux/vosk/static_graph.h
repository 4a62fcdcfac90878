// A Vosk model's static decoding graph, composed when a model is installed.
//
// A model may ship its graph in two parts (graph/HCLr.fst, graph/Gr.fst)
// that libvosk composes on the fly in every recognizer, filling a cache
// again in each chunk's process. Composed once into graph/HCLG.fst (with
// graph/words.txt), the graph is read by the host, shared by every
// decoding process, and gives the same words several times faster.
//
// The composition runs in a process of its own (this executable run again
// with argv[0] kComposerArgv0), which loads the graph module
// (graph_module.cc, with Debian's OpenFst): that OpenFst must never meet
// libvosk's in one process.
#ifndef ORVO_PLATFORM_LINUX_VOSK_STATIC_GRAPH_H_
#define ORVO_PLATFORM_LINUX_VOSK_STATIC_GRAPH_H_

#include <string>

#include "engine/status.h"

namespace orvo::vosk {

inline constexpr const char* kComposerArgv0 = "orvo-speech-transcriber (graph composer)";

// How long the composing process may take before it is ended (the small
// en-US model takes about 30 s).
inline constexpr unsigned kComposeWatchdogSeconds = 600;

// Whether the model in `modelDir` is to be composed: it has the two parts
// and no graph/HCLG.fst yet.
bool hasGraphParts(const std::string& modelDir);

// Composes the graph of the model in `modelDir` with the graph module at
// `module` (required_files.h locates it). Ok when graph/HCLG.fst and graph/words.txt
// are written, or when there is nothing to compose; otherwise an error
// that says why, and neither file is left. The model decodes from its
// parts either way.
Status composeStaticGraph(const std::string& modelDir, const std::string& module);

}  // namespace orvo::vosk

#endif  // ORVO_PLATFORM_LINUX_VOSK_STATIC_GRAPH_H_
