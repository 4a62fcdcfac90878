// The graph composer module: composes a Vosk model's decoding graph, given
// in two parts that libvosk would compose on the fly (graph/HCLr.fst, an
// output-label lookahead FST, and graph/Gr.fst, an n-gram FST), into the
// static graph libvosk reads instead (graph/HCLG.fst, a const FST) and its
// word list (graph/words.txt), with Debian's OpenFst.
//
// libvosk carries its own OpenFst and exports its registries as unique
// symbols, which the dynamic linker shares across every library of a
// process: this module must never be loaded into a process that loads
// libvosk. It runs in a process of its own (static_graph.h).
#include <fst/fstlib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

void setError(char* error, std::size_t size, const std::string& text) {
  if (error == nullptr || size == 0) return;
  std::snprintf(error, size, "%s", text.c_str());
}

// Writes by `write` to `path` + ".part", then renames it to `path`.
template <typename Write>
bool writeThenRename(const std::string& path, Write write) {
  const std::string part = path + ".part";
  if (!write(part) || std::rename(part.c_str(), path.c_str()) != 0) {
    std::remove(part.c_str());
    return false;
  }
  return true;
}

}  // namespace

// 0 when graph/words.txt and then graph/HCLG.fst are written; otherwise
// 1 with a short reason in `error`, and neither is left.
extern "C" __attribute__((visibility("default"))) int orvo_compose_static_graph(
    const char* modelDir, char* error, std::size_t errorSize) {
  const std::string graph = std::string(modelDir) + "/graph/";
  std::unique_ptr<fst::StdFst> hclr(fst::StdFst::Read(graph + "HCLr.fst"));
  std::unique_ptr<fst::StdFst> gr(fst::StdFst::Read(graph + "Gr.fst"));
  if (!hclr || !gr) {
    setError(error, errorSize, std::string("无法读取 ") + (hclr ? "Gr.fst" : "HCLr.fst"));
    return 1;
  }
  if (gr->OutputSymbols() == nullptr) {
    setError(error, errorSize, "Gr.fst 没有词表");
    return 1;
  }
  std::vector<std::pair<int, int>> disambiguation;
  {
    std::ifstream in(graph + "disambig_tid.int");
    if (!in) {
      setError(error, errorSize, "无法读取 disambig_tid.int");
      return 1;
    }
    for (int label; in >> label;) disambiguation.emplace_back(label, 0);
  }

  // The composition sees the grammar as a plain FST sorted on its input,
  // without symbol tables (the word list goes to a file of its own).
  fst::StdVectorFst grammar(*gr);
  grammar.SetInputSymbols(nullptr);
  grammar.SetOutputSymbols(nullptr);
  fst::ArcSort(&grammar, fst::StdILabelCompare());
  // HCLr being a lookahead FST, composition uses the lookahead filter, as
  // libvosk's on-the-fly composition does; the disambiguation symbols of
  // its input then become epsilons, as libvosk makes them.
  fst::StdVectorFst composed;
  fst::Compose(*hclr, grammar, &composed);
  hclr.reset();
  if (composed.Properties(fst::kError, false) != 0 || composed.Start() == fst::kNoStateId) {
    setError(error, errorSize, "图合成失败");
    return 1;
  }
  fst::Relabel(&composed, disambiguation, std::vector<std::pair<int, int>>{});

  // The word list first: libvosk reads the graph whenever it is there.
  const fst::SymbolTable* words = gr->OutputSymbols();
  if (!writeThenRename(graph + "words.txt",
                       [&](const std::string& path) { return words->WriteText(path); })) {
    setError(error, errorSize, "无法写入 words.txt");
    return 1;
  }
  const fst::StdConstFst flat(composed);
  if (!writeThenRename(graph + "HCLG.fst",
                       [&](const std::string& path) { return flat.Write(path); })) {
    std::remove((graph + "words.txt").c_str());
    setError(error, errorSize, "无法写入 HCLG.fst");
    return 1;
  }
  return 0;
}
