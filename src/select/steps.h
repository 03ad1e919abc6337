// Selection steps: one per root a compilation admits, with the documents it
// added and the signals that admitted it. Collected only when asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fields.h"

namespace morix {

enum class SelectionSignal : uint8_t {
  kRequired = 0,
  kLexicalMatch = 1,
  kDeclarationMatch = 2,
  kSemanticCandidate = 3,
  kGraphExpansion = 4,
};

inline constexpr EnumNames<SelectionSignal, 5> kSelectionSignalNames{
    {"required", "lexical_match", "declaration_match", "semantic_candidate", "graph_expansion"}};

struct SelectionStep {
  std::string root_id;
  std::vector<std::string> added_ids;  // ascending byte order
  std::vector<SelectionSignal> signals;

  bool operator==(const SelectionStep&) const = default;
};
inline constexpr auto kSelectionStepFields = Fields<SelectionStep>(
    Field<&SelectionStep::root_id>("root_id"), Field<&SelectionStep::added_ids, AsTextList>("added_ids"),
    Field<&SelectionStep::signals, AsList<AsEnum<kSelectionSignalNames>>>("signals"));

// Lent to a compilation, which only appends to it.
using StepCollector = std::vector<SelectionStep>;

}  // namespace morix
