// Selection steps: one per root a compilation admits, with the documents it
// added and the signals that admitted it. Collected only when asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morix {

enum class SelectionSignal : uint8_t {
  kRequired = 0,
  kLexicalMatch = 1,
  kDeclarationMatch = 2,
  kSemanticCandidate = 3,
  kGraphExpansion = 4,
};

inline std::string_view SelectionSignalName(SelectionSignal s) {
  switch (s) {
    case SelectionSignal::kRequired: return "required";
    case SelectionSignal::kLexicalMatch: return "lexical_match";
    case SelectionSignal::kDeclarationMatch: return "declaration_match";
    case SelectionSignal::kSemanticCandidate: return "semantic_candidate";
    case SelectionSignal::kGraphExpansion: return "graph_expansion";
  }
  return "required";
}

struct SelectionStep {
  std::string root_id;
  std::vector<std::string> added_ids;  // ascending byte order
  std::vector<SelectionSignal> signals;

  bool operator==(const SelectionStep&) const = default;
};

// Lent to a compilation, which only appends to it.
using StepCollector = std::vector<SelectionStep>;

}  // namespace morix
