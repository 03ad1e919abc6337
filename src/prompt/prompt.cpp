// Prompt rendering, sealing and verification. Nothing is kept between calls:
// verification rebuilds the prompt from the snapshot every time and only the
// token-count memos remember anything.
#include "prompt/prompt.h"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/digest.h"
#include "common/json_writer.h"
#include "select/snapshot.h"
#include "tokenizer/token_cache.h"

namespace morix {
namespace {

// Turns the evidence blocks of a snapshot into JSON lines labelled for citing, and seals them with
// a digest. RenderPrompt verifies the snapshot, writes one line per block, checks the token
// budget, fills in the fields and hashes them last through ContextPromptDigest. VerifyPrompt
// renders again from the snapshot and compares the results, and ResolvePromptCitation looks up a
// label only once that has passed. Rendering must therefore be deterministic: a change to the line
// format makes prompts rendered earlier fail verification.
struct SourceRange {
  std::string_view source;
  uint64_t start_line;
  uint64_t end_line;

  // Orders by source, then start, then end. The tuple holds references, so it must not outlive the
  // range.
  auto Key() const { return std::tie(source, start_line, end_line); }
};

std::string CiteLabel(size_t position) {
  std::string label = "c";
  AppendU64(label, position);
  return label;
}

// {"cite":..,"sources":[[source,start,end],..],"text":..}: one triple per
// distinct line range of a source, whichever documents cite it.
void AppendPromptLine(std::string& out, std::string_view label, const EvidenceBlock& block,
                      std::string_view text_json, std::vector<SourceRange>& ranges) {
  // The caller passes the same vector for each block to reuse its capacity; leftovers of the
  // previous block must go first.
  ranges.clear();
  for (const Citation& c : block.citations) ranges.push_back({c.source, c.start_line, c.end_line});
  // std::unique drops only neighbouring duplicates, so sorting comes first: (a,5,9), (a,1,3),
  // (a,5,9) becomes (a,1,3), (a,5,9). Overlapping ranges that differ stay separate.
  std::sort(ranges.begin(), ranges.end(),
            [](const SourceRange& a, const SourceRange& b) { return a.Key() < b.Key(); });
  ranges.erase(std::unique(ranges.begin(), ranges.end(),
                           [](const SourceRange& a, const SourceRange& b) { return a.Key() == b.Key(); }),
               ranges.end());
  out.append("{\"cite\":");
  AppendJsonString(out, label);
  out.append(",\"sources\":[");
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    AppendJsonString(out, ranges[i].source);
    out.push_back(',');
    AppendU64(out, ranges[i].start_line);
    out.push_back(',');
    AppendU64(out, ranges[i].end_line);
    out.push_back(']');
  }
  out.append("],\"text\":");
  // Appended raw, so it must already be a complete JSON string with its quotes.
  out.append(text_json);
  out.push_back('}');
}

}  // namespace

Result<ContextPrompt> RenderPrompt(const ContextSnapshot& snapshot, uint64_t max_tokens, LineCounter& lines) {
  // Runs before the budget check, so a broken snapshot reports its own error even when max_tokens
  // is out of range too.
  auto evidence = VerifySnapshotEvidence(snapshot, lines);
  if (!evidence) return evidence.error();
  if (max_tokens < 1 || max_tokens > kMaxPromptTokens) return WorkerError::kInvalidInput;

  ContextPrompt prompt;
  size_t hint = 0;
  // Only a capacity estimate: a 1000-byte text with two citations adds 1000 + 48 + 128 = 1176. A
  // low guess costs a reallocation, nothing else.
  for (const EvidenceBlock& b : snapshot.blocks) hint += b.text.size() + 48 + 64 * b.citations.size();
  prompt.rendered.reserve(hint);
  std::vector<SourceRange> ranges;
  for (size_t i = 0; i < snapshot.blocks.size(); ++i) {
    const EvidenceBlock& block = snapshot.blocks[i];
    // Labels count from 1 in block order, so block 0 is c1.
    std::string label = CiteLabel(i + 1);
    // Newlines go between lines only; there is none after the last.
    if (i > 0) prompt.rendered.push_back('\n');
    // The text is escaped exactly as in the evidence line verification built.
    AppendPromptLine(prompt.rendered, label, block, evidence->TextJson(i), ranges);
    // The label is moved only after its line is written. The full citation list is stored here,
    // while the line shows just the distinct ranges.
    prompt.citations.emplace(std::move(label), block.citations);
  }

  uint64_t count = lines.CountJoinedLines(prompt.rendered);
  // A prompt over budget is refused whole; no block is dropped or shortened to fit. A count equal
  // to max_tokens passes.
  if (count > max_tokens) return WorkerError::kBudgetUnsatisfiable;

  prompt.schema = std::string(kContextPromptSchema);
  prompt.snapshot_id = snapshot.id;
  prompt.tokenizer = std::string(kTokenizerId);
  prompt.rendered_tokens = count;
  prompt.max_tokens = max_tokens;
  // Must follow the assignments above, since the digest covers those fields.
  auto id = ContextPromptDigest(prompt);
  if (!id) return id.error();
  prompt.id = std::move(*id);
  return prompt;
}

Result<std::string> ContextPromptDigest(const ContextPrompt& p) {
  std::string payload;
  payload.reserve(p.rendered.size() + p.rendered.size() / 4 + 256 + 256 * p.citations.size());
  payload.append("{\"schema\":");
  AppendJsonString(payload, p.schema);
  // The id is hashed as an empty string, so the digest is the same before and after the id is set.
  // Key order and spelling are part of the hashed bytes.
  payload.append(",\"id\":\"\",\"snapshot_id\":");
  AppendJsonString(payload, p.snapshot_id);
  payload.append(",\"tokenizer\":");
  AppendJsonString(payload, p.tokenizer);
  payload.append(",\"rendered\":");
  AppendJsonString(payload, p.rendered);
  payload.append(",\"rendered_tokens\":");
  AppendU64(payload, p.rendered_tokens);
  payload.append(",\"max_tokens\":");
  AppendU64(payload, p.max_tokens);
  payload.append(",\"citations\":{");
  bool first = true;
  for (const auto& [label, list] : p.citations) {
    if (!first) payload.push_back(',');
    first = false;
    AppendJsonString(payload, label);
    payload.append(":[");
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) payload.push_back(',');
      WriteCitationJson(list[i], payload);
    }
    payload.push_back(']');
  }
  payload.append("}}");
  return TaggedDigest(kContextPromptTag, payload);
}

Status VerifyPrompt(const ContextPrompt& prompt, const ContextSnapshot& snapshot, LineCounter& lines) {
  // Before any look at the snapshot: a prompt for another snapshot is a
  // mismatch even when the snapshot given is itself broken.
  if (prompt.snapshot_id != snapshot.id) return WorkerError::kBaseMismatch;
  // Uses the prompt's own max_tokens, so a limit that is out of range or too small returns the
  // rendering error rather than kIntegrity.
  auto expected = RenderPrompt(snapshot, prompt.max_tokens, lines);
  if (!expected) return expected.error();
  if (!(prompt == *expected)) return WorkerError::kIntegrity;
  return Ok();
}

Result<std::vector<Citation>> ResolvePromptCitation(const ContextSnapshot& snapshot,
                                                    const ContextPrompt& prompt,
                                                    std::string_view reference, LineCounter& lines) {
  // Must precede the lookup: the answer is read from the prompt's own citations, which are checked
  // against the snapshot only here.
  MORIX_TRY(VerifyPrompt(prompt, snapshot, lines));
  auto it = prompt.citations.find(std::string(reference));
  // The label must match exactly: with three blocks, "c3" resolves, while "c4" and "C3" are
  // invalid input.
  if (it == prompt.citations.end()) return WorkerError::kInvalidInput;
  return it->second;
}

Value ContextPromptToValue(const ContextPrompt& prompt) { return RecordValue<kContextPromptFields>(prompt); }
// Hands the prompt on as an rvalue, so callers must not rely on its contents afterwards.
Value ContextPromptToValue(ContextPrompt&& prompt) { return RecordValue<kContextPromptFields>(std::move(prompt)); }

}  // namespace morix
