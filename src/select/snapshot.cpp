// Evidence blocks, snapshot seals and rendered evidence. Canonical payloads
// are written straight into byte buffers and hashed once; no value tree is
// built for a digest.
#include "select/snapshot.h"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "common/digest.h"
#include "common/json_writer.h"
#include "common/rules.h"
#include "common/table_hash.h"
#include "tokenizer/token_cache.h"

namespace morix {
namespace {

// The length is given explicitly because a view made from the bare literal would stop at the zero
// byte and be empty.
constexpr std::string_view kZeroByte("\0", 1);

// A generous guess of a block's canonical or rendered size, to size buffers.
size_t BlockSizeHint(const EvidenceBlock& block) {
  // Used only to reserve room. Escaping may make the real output longer, in which case the buffer
  // simply grows.
  size_t n = block.text.size() + 32;
  for (const Citation& c : block.citations) n += c.node_id.size() + c.source.size() + 160;
  return n;
}

// Opens the payload `[domain, policy_revision, tokenizer, graph_revision, [blocks], stats]` and
// leaves the block array open. The id is not part of it, since the id is the digest of these
// bytes. ContextSnapshotDigest and the streaming path both use this head and the tail below, which
// keeps their bytes the same.
void WriteSnapshotPayloadHead(const ContextSnapshot& s, std::string& out) {
  out.push_back('[');
  AppendJsonString(out, s.domain);
  out.push_back(',');
  AppendJsonString(out, s.policy_revision);
  out.push_back(',');
  AppendJsonString(out, s.tokenizer);
  out.push_back(',');
  AppendU64(out, s.graph_revision);
  out.append(",[");
}

// Closes the block array that the head opened, so it must follow the last block.
void WriteSnapshotPayloadTail(const ContextSnapshot& s, std::string& out) {
  out.append("],");
  WriteSelectionStatsJson(s.stats, out);
  out.push_back(']');
}

// The canonical block after its text: `,"citations":[..]}`.
void WriteBlockJsonTail(const EvidenceBlock& block, std::string& out) {
  out.append(",\"citations\":[");
  for (size_t i = 0; i < block.citations.size(); ++i) {
    if (i > 0) out.push_back(',');
    WriteCitationJson(block.citations[i], out);
  }
  out.append("]}");
}

// Two blocks share a digest exactly when they have the same text and the
// same citations, so repeats are found by content, without hashing.
bool HasRepeatedBlock(const std::vector<EvidenceBlock>& blocks) {
  if (blocks.size() < 2) return false;
  // Pointers are sorted instead of blocks, which leaves the snapshot's block order, and so its
  // digest, untouched.
  std::vector<const EvidenceBlock*> order;
  order.reserve(blocks.size());
  for (const EvidenceBlock& b : blocks) order.push_back(&b);
  std::sort(order.begin(), order.end(), [](const EvidenceBlock* a, const EvidenceBlock* b) {
    // Comparing sizes first settles most unequal pairs without reading the texts. Citations break
    // ties between equal texts, so full repeats end up side by side for the adjacent search.
    if (a->text.size() != b->text.size()) return a->text.size() < b->text.size();
    if (int c = a->text.compare(b->text); c != 0) return c < 0;
    return std::lexicographical_compare(a->citations.begin(), a->citations.end(), b->citations.begin(),
                                        b->citations.end(), CitationLess);
  });
  return std::adjacent_find(order.begin(), order.end(),
                            [](const EvidenceBlock* a, const EvidenceBlock* b) { return *a == *b; }) !=
         order.end();
}

// The rules a sealed snapshot keeps besides its id, seal and counters;
// every failure is `Integrity`.
Status CheckSnapshotRules(const ContextSnapshot& s) {
  constexpr WorkerError kBroken = WorkerError::kIntegrity;
  if (!IsDomain(s.domain)) return kBroken;
  if (!IsDomain(s.policy_revision)) return kBroken;
  if (s.tokenizer != kTokenizerId) return kBroken;
  if (s.blocks.size() > kMaxSnapshotBlocks) return kBroken;
  // The total is bounded separately because many blocks can each keep the block limit and still
  // exceed the snapshot limit together.
  size_t total_text = 0;
  for (const EvidenceBlock& b : s.blocks) total_text += b.text.size();
  if (total_text > kMaxSnapshotTextBytes) return kBroken;
  for (const EvidenceBlock& b : s.blocks) MORIX_TRY(ValidateEvidenceBlock(b));
  return Ok();
}

// One pass escapes each text once for both the canonical block (streamed
// into `seal` after the payload head, and into the block digest when asked
// for) and its rendered line in `out`. Leaves the payload tail to the caller.
Status RenderAndStream(const ContextSnapshot& s, Sha256& seal, VerifiedEvidence& out, bool keep_digests) {
  // The tag and a zero byte come before the payload so that the streamed hash ends at the same
  // value as ContextSnapshotDigest.
  seal.Update(kContextSnapshotTag);
  seal.Update(kZeroByte);
  std::string scratch;
  WriteSnapshotPayloadHead(s, scratch);
  seal.Update(scratch);
  size_t hint = 0;
  for (const EvidenceBlock& b : s.blocks) hint += BlockSizeHint(b);
  out.rendered.reserve(hint);
  out.text_json.reserve(s.blocks.size());
  if (keep_digests) out.block_digests.reserve(s.blocks.size());
  std::string text_json;
  for (size_t i = 0; i < s.blocks.size(); ++i) {
    const EvidenceBlock& b = s.blocks[i];
    text_json.clear();
    AppendJsonString(text_json, b.text);

    scratch.clear();
    if (i > 0) scratch.push_back(',');
    // The comma belongs to the array and not to the block. For every block after the first,
    // `block_start` is 1, so the block digest begins at the brace and does not depend on the
    // block's position.
    const size_t block_start = scratch.size();
    scratch.append("{\"text\":");
    scratch.append(text_json);
    WriteBlockJsonTail(b, scratch);
    // Feeding the hash block by block means the whole payload is never held in memory at once.
    seal.Update(scratch);
    if (keep_digests) {
      // Hashes the same bytes that WriteEvidenceBlockJson would produce, so the result equals
      // EvidenceBlockDigest of the block.
      auto d = TaggedDigest(kEvidenceBlockTag, std::string_view(scratch).substr(block_start));
      if (!d) return d.error();
      out.block_digests.push_back(std::move(*d));
    }

    if (i > 0) out.rendered.push_back('\n');
    const size_t at = AppendEvidenceLineEscaped(out.rendered, b.citations, text_json);
    // Two numbers per block are recorded here, which avoids keeping a second copy of the escaped
    // text.
    out.text_json.push_back({at, text_json.size()});
  }
  return Ok();
}

ContextSnapshot Unsealed(std::string domain, std::string policy_revision, std::string tokenizer,
                         uint64_t graph_revision, std::vector<EvidenceBlock> blocks, const SelectionStats& stats) {
  // The id stays empty here; callers fill it once the digest is known.
  ContextSnapshot s;
  s.domain = std::move(domain);
  s.policy_revision = std::move(policy_revision);
  s.tokenizer = std::move(tokenizer);
  s.graph_revision = graph_revision;
  s.blocks = std::move(blocks);
  s.stats = stats;
  return s;
}

// Whether the counters the check recomputes agree with the snapshot's.
bool CountersMatch(const ContextSnapshot& s, uint64_t sources, uint64_t tokens) {
  // Block count, cited sources and rendered tokens must match exactly, and the tokens must also
  // fit the budget: a count of 900 passes with 1000 available only if the stats say 900 too. The
  // remaining counters are not recomputed, but they enter the payload tail with the rest of the
  // stats.
  return s.stats.selected_blocks == s.blocks.size() && s.stats.selected_sources == sources &&
         s.stats.rendered_tokens == tokens && tokens <= s.stats.available_tokens;
}

// Counts distinct node ids, not source labels: a document cited in three blocks counts once, while
// two documents that share a label count twice.
uint64_t CitedSources(const ContextSnapshot& s) {
  std::unordered_set<std::string_view, TextHash> sources;
  for (const EvidenceBlock& b : s.blocks) {
    for (const Citation& c : b.citations) sources.insert(c.node_id);
  }
  return sources.size();
}

// The hit a lookup of the text `entry` was counted in would take, taken
// through the entry while the cache still holds that text; none otherwise
// (nothing is counted then).
std::optional<uint64_t> CountStoredHit(LineCounter& lines, const TokenCacheEntry& entry) {
  // This entry value marks that no stored count exists, so the cache is not asked and the caller
  // counts the text itself.
  if (entry.sequence == TokenCacheEntry::kNone) return std::nullopt;
  return lines.cache().CountStored(entry);
}

}  // namespace

Result<EvidenceBlock> NewEvidenceBlock(std::string text, std::vector<Citation> citations) {
  // Callers may pass citations in any order and with repeats. Sorting must come first because
  // unique removes only neighbouring duplicates, and the validation below demands strictly
  // ascending citations.
  std::sort(citations.begin(), citations.end(), CitationLess);
  citations.erase(std::unique(citations.begin(), citations.end()), citations.end());
  EvidenceBlock block{std::move(text), std::move(citations)};
  MORIX_TRY(ValidateEvidenceBlock(block));
  return block;
}

Status ValidateEvidenceBlock(const EvidenceBlock& block) {
  if (block.text.empty() || block.text.size() > kMaxBlockTextBytes) return WorkerError::kIntegrity;
  const std::vector<Citation>& cs = block.citations;
  if (cs.empty() || cs.size() > kMaxBlockCitations) return WorkerError::kIntegrity;
  for (size_t i = 1; i < cs.size(); ++i) {
    // A strict comparison rejects equal neighbours too, so this one test covers both wrong order
    // and repeats.
    if (!CitationLess(cs[i - 1], cs[i])) return WorkerError::kIntegrity;
  }
  for (const Citation& c : cs) {
    // Lines count from 1, and a citation of a single line has equal start and end.
    if (!IsIdentifier(c.node_id) || !IsLabelText(c.source) || !IsHex64(c.document_digest) ||
        c.start_line < 1 || c.end_line < c.start_line) {
      return WorkerError::kIntegrity;
    }
  }
  return Ok();
}

// These bytes go into the block and snapshot digests, so a change in key order or spacing changes
// the digest of everything that holds a citation.
void WriteCitationJson(const Citation& c, std::string& out) {
  out.append("{\"node_id\":");
  AppendJsonString(out, c.node_id);
  out.append(",\"source\":");
  AppendJsonString(out, c.source);
  out.append(",\"document_digest\":");
  AppendJsonString(out, c.document_digest);
  out.append(",\"start_line\":");
  AppendU64(out, c.start_line);
  out.append(",\"end_line\":");
  AppendU64(out, c.end_line);
  out.push_back('}');
}

void WriteEvidenceBlockJson(const EvidenceBlock& block, std::string& out) {
  out.append("{\"text\":");
  AppendJsonString(out, block.text);
  // The tail is shared with RenderAndStream, which writes the text part itself in order to reuse
  // the escaped text.
  WriteBlockJsonTail(block, out);
}

void WriteSelectionStatsJson(const SelectionStats& stats, std::string& out) {
  // The counters' own table, unrolled; their names need no escaping.
  out.push_back('{');
  // Expands at compile time into one write per entry of the field table. The table's order is the
  // JSON order and is therefore part of what the snapshot digest covers.
  std::apply(
      [&](const auto&... counters) {
        auto write = [&](const auto& f) {
          // Only the first counter follows the opening brace. Later ones follow a digit, so they
          // get a comma.
          if (out.back() != '{') out.push_back(',');
          out.push_back('"');
          out.append(f.name);
          out.append("\":");
          AppendU64(out, stats.*std::remove_cvref_t<decltype(f)>::kMember);
        };
        (write(counters), ...);
      },
      kSelectionStatsFields.list);
  out.push_back('}');
}

Result<std::string> EvidenceBlockDigest(const EvidenceBlock& block) {
  std::string payload;
  payload.reserve(BlockSizeHint(block));
  WriteEvidenceBlockJson(block, payload);
  return TaggedDigest(kEvidenceBlockTag, payload);
}

// Reads every payload field but not `snapshot.id`, so it can run before the id is set. It builds
// the payload in one buffer, where RenderAndStream hashes it in pieces.
Result<std::string> ContextSnapshotDigest(const ContextSnapshot& snapshot) {
  size_t hint = 512;
  for (const EvidenceBlock& b : snapshot.blocks) hint += BlockSizeHint(b);
  std::string payload;
  payload.reserve(hint);
  WriteSnapshotPayloadHead(snapshot, payload);
  for (size_t i = 0; i < snapshot.blocks.size(); ++i) {
    if (i > 0) payload.push_back(',');
    WriteEvidenceBlockJson(snapshot.blocks[i], payload);
  }
  WriteSnapshotPayloadTail(snapshot, payload);
  return TaggedDigest(kContextSnapshotTag, payload);
}

Result<ContextSnapshot> NewContextSnapshot(std::string domain, std::string policy_revision,
                                           std::string tokenizer, uint64_t graph_revision,
                                           std::vector<EvidenceBlock> blocks,
                                           const SelectionStats& stats) {
  // Only the digest is made here. Neither the snapshot rules nor the counters are checked;
  // VerifySnapshotEvidence and SealContextSnapshot do that.
  ContextSnapshot s = Unsealed(std::move(domain), std::move(policy_revision), std::move(tokenizer), graph_revision,
                               std::move(blocks), stats);
  auto id = ContextSnapshotDigest(s);
  if (!id) return id.error();
  s.id = std::move(*id);
  return s;
}

bool SnapshotsEqual(const ContextSnapshot& a, const ContextSnapshot& b) {
  return a.domain == b.domain && a.policy_revision == b.policy_revision && a.tokenizer == b.tokenizer &&
         a.blocks == b.blocks && a.stats == b.stats;
}

std::string RenderEvidenceText(const std::vector<EvidenceBlock>& blocks) {
  size_t hint = 0;
  for (const EvidenceBlock& b : blocks) hint += BlockSizeHint(b);
  std::string out;
  out.reserve(hint);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Newlines stand between lines and not after the last, as in RenderAndStream; no blocks give
    // an empty string.
    if (i > 0) out.push_back('\n');
    AppendEvidenceLine(out, blocks[i]);
  }
  return out;
}

Result<VerifiedEvidence> VerifySnapshotEvidence(const ContextSnapshot& s, LineCounter& lines,
                                                BlockDigests digests) {
  constexpr WorkerError kBroken = WorkerError::kIntegrity;
  // The cheap test of the id's form comes first, so a malformed id costs no rendering or hashing.
  if (!IsHex64(s.id)) return kBroken;
  MORIX_TRY(CheckSnapshotRules(s));
  // Nothing here is observable before the count below.
  Sha256 seal;
  VerifiedEvidence out;
  MORIX_TRY(RenderAndStream(s, seal, out, digests == BlockDigests::kKeep));
  if (HasRepeatedBlock(s.blocks)) return kBroken;

  const uint64_t sources = CitedSources(s);

  // Counted before the seal is compared: a forged snapshot still costs its
  // count, and the cache counters show it.
  uint64_t tokens = lines.CountJoinedLines(out.rendered);

  std::string tail;
  WriteSnapshotPayloadTail(s, tail);
  // The stats close the payload, so they are hashed after the last block. RenderAndStream leaves
  // this step to its callers.
  seal.Update(tail);
  auto sealed = seal.Final();
  if (!sealed) return sealed.error();
  if (ToHex(*sealed) != s.id) return kBroken;

  // A matching seal shows only that the content belongs to the id. The counters could still have
  // been wrong when it was sealed, so they are compared with the values computed above.
  if (!CountersMatch(s, sources, tokens)) return kBroken;
  return out;
}

// Runs the full check and drops the rendered text, for callers that need only the verdict.
Status VerifySnapshot(const ContextSnapshot& snapshot, LineCounter& lines) {
  auto r = VerifySnapshotEvidence(snapshot, lines);
  if (!r) return r.error();
  return Ok();
}

Value CitationToValue(const Citation& c) { return RecordValue<kCitationFields>(c); }
Value CitationsToValue(const std::vector<Citation>& citations) { return AsCitations::ToValue(citations); }
Value EvidenceBlockToValue(const EvidenceBlock& block) { return RecordValue<kEvidenceBlockFields>(block); }
// Passes the block on as an rvalue, so the caller must not rely on its content afterwards.
Value EvidenceBlockToValue(EvidenceBlock&& block) { return RecordValue<kEvidenceBlockFields>(std::move(block)); }
Value SelectionStatsToValue(const SelectionStats& stats) { return RecordValue<kSelectionStatsFields>(stats); }
Value ContextSnapshotToValue(const ContextSnapshot& snapshot) { return RecordValue<kContextSnapshotFields>(snapshot); }
Value ContextSnapshotToValue(ContextSnapshot&& snapshot) {
  return RecordValue<kContextSnapshotFields>(std::move(snapshot));
}

void WriteSnapshotField(Value& object, const ContextSnapshot& snapshot) {
  object.Set("snapshot", ContextSnapshotToValue(snapshot));
}

void WriteStatsField(Value& object, const SelectionStats& stats) {
  object.Set("stats", SelectionStatsToValue(stats));
}

Result<SealedSnapshot> SealContextSnapshot(std::string domain, std::string policy_revision,
                                           std::string tokenizer, uint64_t graph_revision,
                                           std::vector<EvidenceBlock> blocks, const SelectionStats& stats,
                                           LineCounter& lines, const TokenCacheEntry& counted) {
  // NewContextSnapshot and then VerifySnapshotEvidence, with the evidence
  // escaped and hashed once for both: the seal the check would compare is
  // the seal.
  constexpr WorkerError kBroken = WorkerError::kIntegrity;
  ContextSnapshot s = Unsealed(std::move(domain), std::move(policy_revision), std::move(tokenizer), graph_revision,
                               std::move(blocks), stats);
  // The string and block arguments have been moved by now, so a failure from here on does not give
  // them back to the caller.
  MORIX_TRY(CheckSnapshotRules(s));
  Sha256 seal;
  VerifiedEvidence evidence;
  MORIX_TRY(RenderAndStream(s, seal, evidence, false));
  if (HasRepeatedBlock(s.blocks)) return kBroken;
  const uint64_t sources = CitedSources(s);
  // `counted` must be the entry under which this same rendered text was counted, because a hit is
  // taken as its token count without counting again. Without a hit the text is counted in full.
  std::optional<uint64_t> hit = CountStoredHit(lines, counted);
  const uint64_t tokens = hit ? *hit : lines.CountJoinedLines(evidence.rendered);
  std::string tail;
  WriteSnapshotPayloadTail(s, tail);
  seal.Update(tail);
  auto sealed = seal.Final();
  if (!sealed) return sealed.error();
  // The id is assigned here instead of compared, as there is no earlier seal to check against.
  s.id = ToHex(*sealed);
  // The stats come from the caller, so they are still tested. A snapshot whose counters disagree
  // is not returned, although its id is already computed.
  if (!CountersMatch(s, sources, tokens)) return kBroken;
  return SealedSnapshot{std::move(s), std::move(evidence.rendered)};
}

namespace {

Value SnapshotResultValue(std::string rendered, ContextSnapshot snapshot) {
  Value result = Value::Object();
  result.Set("rendered", Value::String(std::move(rendered)));
  result.Set("snapshot", ContextSnapshotToValue(std::move(snapshot)));
  return result;
}

}  // namespace

Result<Value> BuildSnapshotResult(ContextSnapshot snapshot, LineCounter& lines) {
  // Verification reads the snapshot before it is moved into the result, and the rendered text is a
  // separate string, so both can be handed over without copying.
  auto verified = VerifySnapshotEvidence(snapshot, lines);
  if (!verified) return verified.error();
  return SnapshotResultValue(std::move(verified->rendered), std::move(snapshot));
}

Result<Value> BuildSnapshotResult(SealedSnapshot sealed, LineCounter& lines) {
  // Expects a pair made by SealContextSnapshot: the rules and the seal are not checked again, only
  // that the text still counts to the sealed number of tokens.
  if (lines.CountJoinedLines(sealed.rendered) != sealed.snapshot.stats.rendered_tokens) {
    return WorkerError::kIntegrity;
  }
  return SnapshotResultValue(std::move(sealed.rendered), std::move(sealed.snapshot));
}

}  // namespace morix
