// The records that cross subsystem boundaries: what requests carry and what
// the worker answers. Plain values, each followed by its field table (wire
// names in declaration order, marks, codecs); each subsystem owns their rules.
// A "set of text" is a std::vector kept sorted by bytes and free of repeats.
//
//   Citation c{"a", "src", digest, 1, 3};
//   std::string_view first = std::get<0>(kCitationFields.list).name;  // "node_id"
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/fields.h"

namespace morix {

using TextSet = std::vector<std::string>;  // ascending byte order, no repeats

// An aggregate, so it can be filled by position; moving a member silently changes what such
// initializers and the equality below work on. The table lists the fields separately and has to be
// kept in step by hand.
struct Document {
  std::string id;
  std::string source;
  std::string text;
  uint64_t start_line = 0;

  bool operator==(const Document&) const = default;
};
// Field order here is the key order of the canonical JSON and the element order of the array form,
// so reordering changes the wire format. The table is a namespace-scope constant because AsRecord
// takes it by reference as a template argument.
inline constexpr auto kDocumentFields =
    Fields<Document>(Field<&Document::id>("id"), Field<&Document::source>("source"),
                     Field<&Document::text>("text"), Field<&Document::start_line>("start_line"));
using AsDocuments = AsList<AsRecord<kDocumentFields>>;

// The numbers index kEdgeKindNames and must stay contiguous from 0: kSupports is 2, and names[2]
// is "supports".
enum class EdgeKind : uint8_t { kRequires = 0, kContradicts = 1, kSupports = 2, kRelated = 3 };
inline constexpr EnumNames<EdgeKind, 4> kEdgeKindNames{{"requires", "contradicts", "supports", "related"}};

// The seven counts of the worker's `init` (also the broker's graph options).
struct Limits {
  // An empty optional means the count was left out or null, which stays distinct from a given 0.
  // No fallback number is chosen here.
  std::optional<uint64_t> max_documents;
  std::optional<uint64_t> max_document_bytes;
  std::optional<uint64_t> max_total_bytes;
  std::optional<uint64_t> max_edges_per_document;
  std::optional<uint64_t> max_edges;
  std::optional<uint64_t> cache_entries;
  std::optional<uint64_t> cache_text_bytes;
};
// The mark lets a reader meet a missing key, a null or an array that stops early. Writing is not
// as sparse: all seven keys come out, with null for the empty ones.
inline constexpr auto kLimitsFields = Fields<Limits>(
    Field<&Limits::max_documents>("max_documents", Mark::kOptionalDefaulted),
    Field<&Limits::max_document_bytes>("max_document_bytes", Mark::kOptionalDefaulted),
    Field<&Limits::max_total_bytes>("max_total_bytes", Mark::kOptionalDefaulted),
    Field<&Limits::max_edges_per_document>("max_edges_per_document", Mark::kOptionalDefaulted),
    Field<&Limits::max_edges>("max_edges", Mark::kOptionalDefaulted),
    Field<&Limits::cache_entries>("cache_entries", Mark::kOptionalDefaulted),
    Field<&Limits::cache_text_bytes>("cache_text_bytes", Mark::kOptionalDefaulted));

enum class ExcerptMode : uint8_t { kFull = 0, kQueryWindows = 1 };
// The array size must match the enumeration. A missing trailing name would still compile and leave
// an empty string as that value's wire name.
inline constexpr EnumNames<ExcerptMode, 2> kExcerptModeNames{{"full", "query_windows"}};

// The initializers are the wire defaults: a field left out of a request keeps the value it has
// here, so changing one changes the meaning of requests that omit it.
struct ContextRequest {
  std::string query;
  uint64_t max_tokens = 4096;
  uint64_t reserve_tokens = 0;
  TextSet required;
  // An engaged but empty set is a different value from none: it is written as [] where none is
  // written as null.
  std::optional<TextSet> allowed;  // none: no restriction
  // A list, not a TextSet: its order and repeats are kept, and both count in the equality below.
  std::vector<std::string> semantic_candidates;
  std::string policy_revision = "local-owner.v1";
  uint64_t max_candidates = 256;
  uint64_t max_blocks = 16;
  uint64_t graph_depth = 2;
  uint64_t evidence_per_term = 1;
  ExcerptMode excerpt_mode = ExcerptMode::kFull;

  bool operator==(const ContextRequest&) const = default;
};
// No field is required, so {} reads as a default request, and the array ["q",8192] sets query and
// max_tokens and leaves the rest. `allowed` also has to accept null, since that is what the writer
// puts out for none; with kDefaulted a written request could not be read back. The vectors of text
// name their codec because DefaultCodec has none for them.
inline constexpr auto kContextRequestFields = Fields<ContextRequest>(
    Field<&ContextRequest::query>("query", Mark::kDefaulted),
    Field<&ContextRequest::max_tokens>("max_tokens", Mark::kDefaulted),
    Field<&ContextRequest::reserve_tokens>("reserve_tokens", Mark::kDefaulted),
    Field<&ContextRequest::required, AsTextSet>("required", Mark::kDefaulted),
    Field<&ContextRequest::allowed, AsOptional<AsTextSet>>("allowed", Mark::kOptionalDefaulted),
    Field<&ContextRequest::semantic_candidates, AsTextList>("semantic_candidates", Mark::kDefaulted),
    Field<&ContextRequest::policy_revision>("policy_revision", Mark::kDefaulted),
    Field<&ContextRequest::max_candidates>("max_candidates", Mark::kDefaulted),
    Field<&ContextRequest::max_blocks>("max_blocks", Mark::kDefaulted),
    Field<&ContextRequest::graph_depth>("graph_depth", Mark::kDefaulted),
    Field<&ContextRequest::evidence_per_term>("evidence_per_term", Mark::kDefaulted),
    Field<&ContextRequest::excerpt_mode, AsEnum<kExcerptModeNames>>("excerpt_mode", Mark::kDefaulted));

struct Citation {
  std::string node_id;
  std::string source;
  std::string document_digest;
  uint64_t start_line = 0;
  uint64_t end_line = 0;

  bool operator==(const Citation&) const = default;
};
// All five fields are required, so the array form needs five elements: ["a","src",digest,1,3]
// matches {"node_id":"a","source":"src","document_digest":digest,"start_line":1,"end_line":3}.
inline constexpr auto kCitationFields = Fields<Citation>(
    Field<&Citation::node_id>("node_id"), Field<&Citation::source>("source"),
    Field<&Citation::document_digest>("document_digest"), Field<&Citation::start_line>("start_line"),
    Field<&Citation::end_line>("end_line"));
using AsCitations = AsList<AsRecord<kCitationFields>>;

// Citations are compared and written in their stored order, so the same citations in another order
// make an unequal block and different JSON.
struct EvidenceBlock {
  std::string text;
  std::vector<Citation> citations;

  bool operator==(const EvidenceBlock&) const = default;
};
inline constexpr auto kEvidenceBlockFields = Fields<EvidenceBlock>(
    Field<&EvidenceBlock::text>("text"), Field<&EvidenceBlock::citations, AsCitations>("citations"));
using AsEvidenceBlocks = AsList<AsRecord<kEvidenceBlockFields>>;

struct SelectionStats {
  uint64_t documents = 0;
  uint64_t lexical_matches = 0;
  uint64_t candidates = 0;
  uint64_t selected_blocks = 0;
  uint64_t selected_sources = 0;
  uint64_t query_terms = 0;
  uint64_t covered_terms = 0;
  uint64_t rendered_tokens = 0;
  uint64_t available_tokens = 0;
  uint64_t unavailable_roots = 0;
  uint64_t limit_rejected_roots = 0;
  uint64_t budget_rejected_roots = 0;

  bool operator==(const SelectionStats&) const = default;
};
// The members share one type, so a name paired with the wrong counter would still compile; check
// each pair when editing. Zero counters are written too, and a reader needs every one of them
// present.
inline constexpr auto kSelectionStatsFields = Fields<SelectionStats>(
    Field<&SelectionStats::documents>("documents"), Field<&SelectionStats::lexical_matches>("lexical_matches"),
    Field<&SelectionStats::candidates>("candidates"), Field<&SelectionStats::selected_blocks>("selected_blocks"),
    Field<&SelectionStats::selected_sources>("selected_sources"),
    Field<&SelectionStats::query_terms>("query_terms"), Field<&SelectionStats::covered_terms>("covered_terms"),
    Field<&SelectionStats::rendered_tokens>("rendered_tokens"),
    Field<&SelectionStats::available_tokens>("available_tokens"),
    Field<&SelectionStats::unavailable_roots>("unavailable_roots"),
    Field<&SelectionStats::limit_rejected_roots>("limit_rejected_roots"),
    Field<&SelectionStats::budget_rejected_roots>("budget_rejected_roots"));

// Equality reaches into the blocks and the stats: two snapshots with the same id and blocks but a
// different counter are unequal.
struct ContextSnapshot {
  std::string id;
  std::string domain;
  std::string policy_revision;
  std::string tokenizer;
  uint64_t graph_revision = 0;
  std::vector<EvidenceBlock> blocks;
  SelectionStats stats;

  bool operator==(const ContextSnapshot&) const = default;
};
// Nested records have no default codec, so each names its own through its table. Those tables are
// template arguments and must be declared earlier, which is why the records here run from the
// inner ones to the outer.
inline constexpr auto kContextSnapshotFields = Fields<ContextSnapshot>(
    Field<&ContextSnapshot::id>("id"), Field<&ContextSnapshot::domain>("domain"),
    Field<&ContextSnapshot::policy_revision>("policy_revision"), Field<&ContextSnapshot::tokenizer>("tokenizer"),
    Field<&ContextSnapshot::graph_revision>("graph_revision"),
    Field<&ContextSnapshot::blocks, AsEvidenceBlocks>("blocks"),
    Field<&ContextSnapshot::stats, AsRecord<kSelectionStatsFields>>("stats"));

struct ContextPrompt {
  std::string schema;
  std::string id;
  std::string snapshot_id;
  std::string tokenizer;
  std::string rendered;
  uint64_t rendered_tokens = 0;
  uint64_t max_tokens = 0;
  // The map's order makes the written JSON independent of insertion order. It compares bytes, not
  // numbers, so a label "10" comes before "2".
  std::map<std::string, std::vector<Citation>> citations;  // byte order of labels

  bool operator==(const ContextPrompt&) const = default;
};
inline constexpr auto kContextPromptFields = Fields<ContextPrompt>(
    Field<&ContextPrompt::schema>("schema"), Field<&ContextPrompt::id>("id"),
    Field<&ContextPrompt::snapshot_id>("snapshot_id"), Field<&ContextPrompt::tokenizer>("tokenizer"),
    Field<&ContextPrompt::rendered>("rendered"), Field<&ContextPrompt::rendered_tokens>("rendered_tokens"),
    Field<&ContextPrompt::max_tokens>("max_tokens"),
    Field<&ContextPrompt::citations, AsMap<AsCitations>>("citations"));

struct ContextDelta {
  std::string base_id;
  std::string target_id;
  uint64_t graph_revision = 0;
  SelectionStats stats;
  // Written by AsTextList in the stored sequence; a set codec would sort it and drop repeats.
  std::vector<std::string> order;
  std::vector<EvidenceBlock> added;

  bool operator==(const ContextDelta&) const = default;
};
inline constexpr auto kContextDeltaFields = Fields<ContextDelta>(
    Field<&ContextDelta::base_id>("base_id"), Field<&ContextDelta::target_id>("target_id"),
    Field<&ContextDelta::graph_revision>("graph_revision"),
    Field<&ContextDelta::stats, AsRecord<kSelectionStatsFields>>("stats"),
    Field<&ContextDelta::order, AsTextList>("order"), Field<&ContextDelta::added, AsEvidenceBlocks>("added"));

// Both members take part in equality, so {"v",1} and {"v",2} are different handles although they
// share an id.
struct ContextViewHandle {
  std::string id;
  uint64_t generation = 0;

  bool operator==(const ContextViewHandle&) const = default;
};
inline constexpr auto kContextViewHandleFields = Fields<ContextViewHandle>(
    Field<&ContextViewHandle::id>("id"), Field<&ContextViewHandle::generation>("generation"));

// The ids of the view, its handle and its snapshot are separate members, and nothing in this type
// ties them together.
struct ContextView {
  std::string id;
  ContextViewHandle view;
  ContextRequest request;
  std::string scope_id;
  ContextSnapshot snapshot;

  bool operator==(const ContextView&) const = default;
};
// The request is written in full, whatever its sender left out: one read from {} comes out with
// "max_tokens":4096, "allowed":null and the other defaults.
inline constexpr auto kContextViewFields = Fields<ContextView>(
    Field<&ContextView::id>("id"), Field<&ContextView::view, AsRecord<kContextViewHandleFields>>("view"),
    Field<&ContextView::request, AsRecord<kContextRequestFields>>("request"),
    Field<&ContextView::scope_id>("scope_id"),
    Field<&ContextView::snapshot, AsRecord<kContextSnapshotFields>>("snapshot"));

struct ContextViewSpec {
  std::string id;
  TextSet allowed_sources;
  TextSet writable_sources;
  std::string policy_revision;

  bool operator==(const ContextViewSpec&) const = default;
};
// `allowed_sources` is required and does not accept null, unlike ContextRequest::allowed.
// `writable_sources` may be missing from an object, giving an empty set, but the array form can
// leave out only trailing elements; as the required policy_revision follows it, an array must give
// it, if only as [].
inline constexpr auto kContextViewSpecFields = Fields<ContextViewSpec>(
    Field<&ContextViewSpec::id>("id"), Field<&ContextViewSpec::allowed_sources, AsTextSet>("allowed_sources"),
    Field<&ContextViewSpec::writable_sources, AsTextSet>("writable_sources", Mark::kDefaulted),
    Field<&ContextViewSpec::policy_revision>("policy_revision"));

struct AnswerClaim {
  std::string text;
  TextSet citations;
  std::optional<uint16_t> confidence_bps;

  bool operator==(const AnswerClaim&) const = default;
};
// kOptional lets an object omit confidence_bps, but an array must still hold its third element, as
// in ["text",["a"],null].
inline constexpr auto kAnswerClaimFields = Fields<AnswerClaim>(
    Field<&AnswerClaim::text>("text"), Field<&AnswerClaim::citations, AsTextSet>("citations"),
    Field<&AnswerClaim::confidence_bps>("confidence_bps", Mark::kOptional));

struct AnswerDraft {
  std::string snapshot_id;
  std::vector<AnswerClaim> claims;
  bool abstain = false;

  bool operator==(const AnswerDraft&) const = default;
};
// `abstain` is last and defaulted, so the array ["s",[]] is complete and reads as false.
inline constexpr auto kAnswerDraftFields = Fields<AnswerDraft>(
    Field<&AnswerDraft::snapshot_id>("snapshot_id"),
    Field<&AnswerDraft::claims, AsList<AsRecord<kAnswerClaimFields>>>("claims"),
    Field<&AnswerDraft::abstain>("abstain", Mark::kDefaulted));

enum class ClaimVerdict : uint8_t { kSupported = 0, kUnsupported = 1, kContradicted = 2, kUnknown = 3 };
inline constexpr EnumNames<ClaimVerdict, 4> kClaimVerdictNames{
    {"supported", "unsupported", "contradicted", "unknown"}};

struct ClaimReview {
  std::string claim_key;
  // Merely the zero value. The field is required, so a review that was read has replaced it, but
  // code that builds a review itself must set the verdict.
  ClaimVerdict verdict = ClaimVerdict::kSupported;
  TextSet reviewed_counterevidence;

  bool operator==(const ClaimReview&) const = default;
};
// The verdict reads from "contradicted" or from {"contradicted":null}, and is written as the plain
// string. Leaving out the counterevidence gives an empty set.
inline constexpr auto kClaimReviewFields = Fields<ClaimReview>(
    Field<&ClaimReview::claim_key>("claim_key"),
    Field<&ClaimReview::verdict, AsEnum<kClaimVerdictNames>>("verdict"),
    Field<&ClaimReview::reviewed_counterevidence, AsTextSet>("reviewed_counterevidence", Mark::kDefaulted));
using AsClaimReviews = AsList<AsRecord<kClaimReviewFields>>;

struct AnswerPolicy {
  uint64_t min_sources = 1;
  uint16_t high_confidence_bps = 8000;

  bool operator==(const AnswerPolicy&) const = default;
};
// Either field may be left out by itself in an object: {"min_sources":2} keeps 8000 for the other.
// An array can drop only from the end, so setting high_confidence_bps there means giving
// min_sources as well.
inline constexpr auto kAnswerPolicyFields = Fields<AnswerPolicy>(
    Field<&AnswerPolicy::min_sources>("min_sources", Mark::kDefaulted),
    Field<&AnswerPolicy::high_confidence_bps>("high_confidence_bps", Mark::kDefaulted));

}  // namespace morix
