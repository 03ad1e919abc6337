// Prompts rendered from sealed snapshots: one labelled line per evidence
// block, the label-to-citations map, the prompt digest, and the checks that a
// prompt handed back is the one its snapshot renders to.
//
//   auto prompt = RenderPrompt(snapshot, 4096, lines);
//   Status s = VerifyPrompt(*prompt, snapshot, lines);
//   auto cited = ResolvePromptCitation(snapshot, *prompt, "c1", lines);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/error.h"
#include "common/value.h"
#include "tokenizer/line_counts.h"

namespace morix {

inline constexpr std::string_view kContextPromptSchema = "morix.context-prompt.v1";
inline constexpr std::string_view kContextPromptTag = "morix.context-prompt.v1";
inline constexpr uint64_t kMaxPromptTokens = 1000000;

// Verifies the snapshot, then renders and counts the prompt text. Kinds in
// order: the snapshot's (`Integrity`); `max_tokens` outside 1..1,000,000:
// `InvalidInput`; more tokens than `max_tokens`: `BudgetUnsatisfiable`.
Result<ContextPrompt> RenderPrompt(const ContextSnapshot& snapshot, uint64_t max_tokens, LineCounter& lines);

// The prompt's digest, computed with `id` written as "".
Result<std::string> ContextPromptDigest(const ContextPrompt& prompt);

// `BaseMismatch` when the prompt names another snapshot (checked first), then
// the kinds of re-rendering with the prompt's `max_tokens`, then `Integrity`
// when any field differs from the re-rendered prompt.
Status VerifyPrompt(const ContextPrompt& prompt, const ContextSnapshot& snapshot, LineCounter& lines);

// The citations behind `reference` once the prompt verifies; `InvalidInput`
// for a label the prompt does not carry.
Result<std::vector<Citation>> ResolvePromptCitation(const ContextSnapshot& snapshot,
                                                    const ContextPrompt& prompt,
                                                    std::string_view reference, LineCounter& lines);

Value ContextPromptToValue(const ContextPrompt& prompt);
Value ContextPromptToValue(ContextPrompt&& prompt);

}  // namespace morix
