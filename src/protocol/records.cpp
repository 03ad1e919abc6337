// Field tables of every record the worker reads, in declaration order.
#include <array>

#include "protocol/reader.h"

namespace morix::protocol {

// Turns parsed JSON values into the worker's records, driven by constant tables that give a key, a
// mark and a reading lambda per row. A public record reader passes its table to the `Read`
// template, which resets the output and has `ReadRecord` run the rows. Rows for nested records
// call the public readers again, so a view reaches its snapshot, then blocks, then citations.
// Enums are chosen by a name's position in a list, and text sets are put in one sorted form. A
// refusal travels up as `false`, and no mutable state is kept between calls.
bool ReadTextSet(Element e, TextSet& out) {
  if (!ReadTextList(e, out)) return false;
  // `std::unique` drops only neighbouring equals, so the sort has to come first: ["b","a","b"]
  // becomes a, b, b and then a, b. Later code leans on the order too: `CitedNodes::Number` walks a
  // large set beside its sorted ids and would miss an id that came out of order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

// Accepts "full", {"full":null} and {"full":{}} alike by reducing each to one name, then searches
// for it. `index` is written only on a match, so callers must not use it after `false`.
bool ReadEnumIndex(Element e, std::span<const std::string_view> names, size_t& index) {
  std::string_view name;
  if (e.get_string().get(name) != simdjson::SUCCESS) {
    simdjson::dom::object obj;
    if (e.get_object().get(obj) != simdjson::SUCCESS) return false;
    size_t count = 0;
    for (auto member : obj) {
      // Counts members, not distinct keys, so {"full":null,"full":null} is refused at its second
      // member.
      if (++count > 1) return false;
      name = member.key;
      Element v = member.value;
      // The value may carry no data: {"full":1} and {"full":[]} fail as non-objects, and
      // {"full":{"a":1}} fails on its size of 1.
      if (!v.is_null()) {
        simdjson::dom::object inner;
        if (v.get_object().get(inner) != simdjson::SUCCESS || inner.size() != 0) return false;
      }
    }
    // Only {} gets here with a count of 0; it named nothing, so it must not go on to the search
    // with an empty `name`.
    if (count != 1) return false;
  }
  // The comparison is exact, so "Full" does not select "full".
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return false;
}

namespace {

// The position found becomes the enumerator's value by a plain cast, so a name list must follow
// its enum's order, with values running from 0 without gaps. On refusal `out` keeps its former
// value.
template <class E, size_t N>
bool ReadEnum(Element e, const std::array<std::string_view, N>& names, E& out) {
  size_t i;
  if (!ReadEnumIndex(e, names, i)) return false;
  out = static_cast<E>(i);
  return true;
}

// "requires" yields 0 and "related" yields 3. Inserting or moving a name without the same change
// in `EdgeKind` would still compile but select another kind.
constexpr std::array<std::string_view, 4> kEdgeKindNames = {"requires", "contradicts", "supports",
                                                            "related"};
constexpr std::array<std::string_view, 2> kExcerptModeNames = {"full", "query_windows"};
// "contradicted" is position 2 and is cast to that value of `ClaimVerdict`. `AssessClaim` switches
// on the result, so swapping two names here would change the issues a claim receives.
constexpr std::array<std::string_view, 4> kVerdictNames = {"supported", "unsupported", "contradicted",
                                                           "unknown"};

// Reads into a plain integer first, so the optional is filled only after success. An explicit 0
// gives an optional that holds 0, which differs from an empty one.
bool ReadOptionalU64(Element e, std::optional<uint64_t>& out) {
  uint64_t v;
  if (!ReadU64(e, v)) return false;
  out = v;
  return true;
}

// The key string and the member its lambda fills are tied together only by sharing a row, so a
// renamed or added member needs its row changed by hand.
constexpr FieldSpec<Document> kDocumentFields[] = {
    {"id", Mark::kRequired, [](Element e, Document& r) { return ReadText(e, r.id); }},
    {"source", Mark::kRequired, [](Element e, Document& r) { return ReadText(e, r.source); }},
    {"text", Mark::kRequired, [](Element e, Document& r) { return ReadText(e, r.text); }},
    {"start_line", Mark::kRequired, [](Element e, Document& r) { return ReadU64(e, r.start_line); }},
};

// A limit that is left out keeps the value `Limits{}` gives it, because `Read` resets the record
// before any row runs.
constexpr FieldSpec<Limits> kLimitsFields[] = {
    {"max_documents", Mark::kOptionalDefaulted,
     [](Element e, Limits& r) { return ReadOptionalU64(e, r.max_documents); }},
    {"max_document_bytes", Mark::kOptionalDefaulted,
     [](Element e, Limits& r) { return ReadOptionalU64(e, r.max_document_bytes); }},
    {"max_total_bytes", Mark::kOptionalDefaulted,
     [](Element e, Limits& r) { return ReadOptionalU64(e, r.max_total_bytes); }},
    {"max_edges_per_document", Mark::kOptionalDefaulted,
     [](Element e, Limits& r) { return ReadOptionalU64(e, r.max_edges_per_document); }},
    {"max_edges", Mark::kOptionalDefaulted,
     [](Element e, Limits& r) { return ReadOptionalU64(e, r.max_edges); }},
    {"cache_entries", Mark::kOptionalDefaulted,
     [](Element e, Limits& r) { return ReadOptionalU64(e, r.cache_entries); }},
    {"cache_text_bytes", Mark::kOptionalDefaulted,
     [](Element e, Limits& r) { return ReadOptionalU64(e, r.cache_text_bytes); }},
};

// No row is required, so the defaults for missing keys live in `ContextRequest` itself, not in
// this table. `required` is sorted and loses repeats, while `semantic_candidates` goes through
// `ReadTextList` without that step.
constexpr FieldSpec<ContextRequest> kContextRequestFields[] = {
    {"query", Mark::kDefaulted, [](Element e, ContextRequest& r) { return ReadText(e, r.query); }},
    {"max_tokens", Mark::kDefaulted, [](Element e, ContextRequest& r) { return ReadU64(e, r.max_tokens); }},
    {"reserve_tokens", Mark::kDefaulted,
     [](Element e, ContextRequest& r) { return ReadU64(e, r.reserve_tokens); }},
    {"required", Mark::kDefaulted, [](Element e, ContextRequest& r) { return ReadTextSet(e, r.required); }},
    {"allowed", Mark::kOptionalDefaulted,
     [](Element e, ContextRequest& r) {
       // The set is completed in a local and then moved, so `r.allowed` is not touched when an
       // element is refused.
       TextSet s;
       if (!ReadTextSet(e, s)) return false;
       r.allowed = std::move(s);
       return true;
     }},
    {"semantic_candidates", Mark::kDefaulted,
     [](Element e, ContextRequest& r) { return ReadTextList(e, r.semantic_candidates); }},
    {"policy_revision", Mark::kDefaulted,
     [](Element e, ContextRequest& r) { return ReadText(e, r.policy_revision); }},
    {"max_candidates", Mark::kDefaulted,
     [](Element e, ContextRequest& r) { return ReadU64(e, r.max_candidates); }},
    {"max_blocks", Mark::kDefaulted, [](Element e, ContextRequest& r) { return ReadU64(e, r.max_blocks); }},
    {"graph_depth", Mark::kDefaulted, [](Element e, ContextRequest& r) { return ReadU64(e, r.graph_depth); }},
    {"evidence_per_term", Mark::kDefaulted,
     [](Element e, ContextRequest& r) { return ReadU64(e, r.evidence_per_term); }},
    {"excerpt_mode", Mark::kDefaulted,
     [](Element e, ContextRequest& r) { return ReadEnum(e, kExcerptModeNames, r.excerpt_mode); }},
};

constexpr FieldSpec<Citation> kCitationFields[] = {
    {"node_id", Mark::kRequired, [](Element e, Citation& r) { return ReadText(e, r.node_id); }},
    {"source", Mark::kRequired, [](Element e, Citation& r) { return ReadText(e, r.source); }},
    {"document_digest", Mark::kRequired, [](Element e, Citation& r) { return ReadText(e, r.document_digest); }},
    {"start_line", Mark::kRequired, [](Element e, Citation& r) { return ReadU64(e, r.start_line); }},
    {"end_line", Mark::kRequired, [](Element e, Citation& r) { return ReadU64(e, r.end_line); }},
};

// A named function rather than a lambda in a row, because the evidence block table calls it and
// the prompt table passes it to `ReadMap` as the reader for each map value.
bool ReadCitationList(Element e, std::vector<Citation>& out) {
  return ReadList(e, out, [](Element item, Citation& c) { return ReadCitation(item, c); });
}
// Serves both `blocks` of a snapshot and `added` of a delta, so the two accept the same block
// form.
bool ReadBlockList(Element e, std::vector<EvidenceBlock>& out) {
  return ReadList(e, out, [](Element item, EvidenceBlock& b) { return ReadEvidenceBlock(item, b); });
}

constexpr FieldSpec<EvidenceBlock> kEvidenceBlockFields[] = {
    {"text", Mark::kRequired, [](Element e, EvidenceBlock& r) { return ReadText(e, r.text); }},
    {"citations", Mark::kRequired, [](Element e, EvidenceBlock& r) { return ReadCitationList(e, r.citations); }},
};

// One argument supplies both the key and the member: `candidates` becomes the key "candidates" and
// the target `r.candidates`. The two cannot drift apart, but renaming a member of `SelectionStats`
// therefore also changes the JSON key that is accepted.
#define MORIX_STATS_FIELD(name) \
  {#name, Mark::kRequired, [](Element e, SelectionStats& r) { return ReadU64(e, r.name); }}
// Each counter is required, so a count of zero has to be written as 0 and not left out. Snapshots
// and deltas both read their `stats` through this table.
constexpr FieldSpec<SelectionStats> kSelectionStatsFields[] = {
    MORIX_STATS_FIELD(documents),         MORIX_STATS_FIELD(lexical_matches),
    MORIX_STATS_FIELD(candidates),        MORIX_STATS_FIELD(selected_blocks),
    MORIX_STATS_FIELD(selected_sources),  MORIX_STATS_FIELD(query_terms),
    MORIX_STATS_FIELD(covered_terms),     MORIX_STATS_FIELD(rendered_tokens),
    MORIX_STATS_FIELD(available_tokens),  MORIX_STATS_FIELD(unavailable_roots),
    MORIX_STATS_FIELD(limit_rejected_roots), MORIX_STATS_FIELD(budget_rejected_roots),
};
#undef MORIX_STATS_FIELD

constexpr FieldSpec<ContextSnapshot> kContextSnapshotFields[] = {
    {"id", Mark::kRequired, [](Element e, ContextSnapshot& r) { return ReadText(e, r.id); }},
    {"domain", Mark::kRequired, [](Element e, ContextSnapshot& r) { return ReadText(e, r.domain); }},
    {"policy_revision", Mark::kRequired,
     [](Element e, ContextSnapshot& r) { return ReadText(e, r.policy_revision); }},
    {"tokenizer", Mark::kRequired, [](Element e, ContextSnapshot& r) { return ReadText(e, r.tokenizer); }},
    {"graph_revision", Mark::kRequired,
     [](Element e, ContextSnapshot& r) { return ReadU64(e, r.graph_revision); }},
    {"blocks", Mark::kRequired, [](Element e, ContextSnapshot& r) { return ReadBlockList(e, r.blocks); }},
    {"stats", Mark::kRequired, [](Element e, ContextSnapshot& r) { return ReadSelectionStats(e, r.stats); }},
};

// `citations` is an object whose values are arrays of citations, unlike the plain array under the
// same key in an evidence block.
constexpr FieldSpec<ContextPrompt> kContextPromptFields[] = {
    {"schema", Mark::kRequired, [](Element e, ContextPrompt& r) { return ReadText(e, r.schema); }},
    {"id", Mark::kRequired, [](Element e, ContextPrompt& r) { return ReadText(e, r.id); }},
    {"snapshot_id", Mark::kRequired, [](Element e, ContextPrompt& r) { return ReadText(e, r.snapshot_id); }},
    {"tokenizer", Mark::kRequired, [](Element e, ContextPrompt& r) { return ReadText(e, r.tokenizer); }},
    {"rendered", Mark::kRequired, [](Element e, ContextPrompt& r) { return ReadText(e, r.rendered); }},
    {"rendered_tokens", Mark::kRequired,
     [](Element e, ContextPrompt& r) { return ReadU64(e, r.rendered_tokens); }},
    {"max_tokens", Mark::kRequired, [](Element e, ContextPrompt& r) { return ReadU64(e, r.max_tokens); }},
    {"citations", Mark::kRequired,
     [](Element e, ContextPrompt& r) { return ReadMap(e, r.citations, ReadCitationList); }},
};

// `order` is read as a list, not a set, because sorting it would destroy the sequence it carries.
constexpr FieldSpec<ContextDelta> kContextDeltaFields[] = {
    {"base_id", Mark::kRequired, [](Element e, ContextDelta& r) { return ReadText(e, r.base_id); }},
    {"target_id", Mark::kRequired, [](Element e, ContextDelta& r) { return ReadText(e, r.target_id); }},
    {"graph_revision", Mark::kRequired,
     [](Element e, ContextDelta& r) { return ReadU64(e, r.graph_revision); }},
    {"stats", Mark::kRequired, [](Element e, ContextDelta& r) { return ReadSelectionStats(e, r.stats); }},
    {"order", Mark::kRequired, [](Element e, ContextDelta& r) { return ReadTextList(e, r.order); }},
    {"added", Mark::kRequired, [](Element e, ContextDelta& r) { return ReadBlockList(e, r.added); }},
};

constexpr FieldSpec<ContextViewHandle> kViewHandleFields[] = {
    {"id", Mark::kRequired, [](Element e, ContextViewHandle& r) { return ReadText(e, r.id); }},
    {"generation", Mark::kRequired, [](Element e, ContextViewHandle& r) { return ReadU64(e, r.generation); }},
};

// `request` must be present, yet {} is enough for it, since no row of the request table is
// required.
constexpr FieldSpec<ContextView> kContextViewFields[] = {
    {"id", Mark::kRequired, [](Element e, ContextView& r) { return ReadText(e, r.id); }},
    {"view", Mark::kRequired, [](Element e, ContextView& r) { return ReadContextViewHandle(e, r.view); }},
    {"request", Mark::kRequired, [](Element e, ContextView& r) { return ReadContextRequest(e, r.request); }},
    {"scope_id", Mark::kRequired, [](Element e, ContextView& r) { return ReadText(e, r.scope_id); }},
    {"snapshot", Mark::kRequired, [](Element e, ContextView& r) { return ReadContextSnapshot(e, r.snapshot); }},
};

constexpr FieldSpec<ContextViewSpec> kViewSpecFields[] = {
    {"id", Mark::kRequired, [](Element e, ContextViewSpec& r) { return ReadText(e, r.id); }},
    {"allowed_sources", Mark::kRequired,
     [](Element e, ContextViewSpec& r) { return ReadTextSet(e, r.allowed_sources); }},
    {"writable_sources", Mark::kDefaulted,
     [](Element e, ContextViewSpec& r) { return ReadTextSet(e, r.writable_sources); }},
    {"policy_revision", Mark::kRequired,
     [](Element e, ContextViewSpec& r) { return ReadText(e, r.policy_revision); }},
};

// Citations become a sorted set, so drafts that list ["b","a"] and ["a","b"] give equal records,
// and `AnswerDraftId` starts from the same content for both.
constexpr FieldSpec<AnswerClaim> kAnswerClaimFields[] = {
    {"text", Mark::kRequired, [](Element e, AnswerClaim& r) { return ReadText(e, r.text); }},
    {"citations", Mark::kRequired, [](Element e, AnswerClaim& r) { return ReadTextSet(e, r.citations); }},
    {"confidence_bps", Mark::kOptional,
     [](Element e, AnswerClaim& r) {
       // Assigned only after a successful read, because `AssessAnswerDraft` counts an empty
       // optional as missing confidence. A given 0 is present and is not counted so.
       uint16_t v;
       if (!ReadU16(e, v)) return false;
       r.confidence_bps = v;
       return true;
     }},
};

// The order of `claims` matters: `AssessAnswerDraft` pairs claim i with prepared key i. `claims`
// is required even when `abstain` is true, so such a draft still sends at least [].
constexpr FieldSpec<AnswerDraft> kAnswerDraftFields[] = {
    {"snapshot_id", Mark::kRequired, [](Element e, AnswerDraft& r) { return ReadText(e, r.snapshot_id); }},
    {"claims", Mark::kRequired,
     [](Element e, AnswerDraft& r) {
       // `ReadAnswerClaim` resets its record, so a claim without `confidence_bps` cannot pick up a
       // value from elsewhere.
       return ReadList(e, r.claims, [](Element item, AnswerClaim& c) { return ReadAnswerClaim(item, c); });
     }},
    {"abstain", Mark::kDefaulted, [](Element e, AnswerDraft& r) { return ReadBool(e, r.abstain); }},
};

// `claim_key` is taken here as plain text; `PrepareAnswerCheck` later refuses a key that the draft
// does not produce or that two reviews share.
constexpr FieldSpec<ClaimReview> kClaimReviewFields[] = {
    {"claim_key", Mark::kRequired, [](Element e, ClaimReview& r) { return ReadText(e, r.claim_key); }},
    {"verdict", Mark::kRequired, [](Element e, ClaimReview& r) { return ReadClaimVerdict(e, r.verdict); }},
    {"reviewed_counterevidence", Mark::kDefaulted,
     [](Element e, ClaimReview& r) { return ReadTextSet(e, r.reviewed_counterevidence); }},
};

// Only the type is settled here. A `min_sources` of 0 reads well and is then refused by
// `PrepareAnswerCheck` as invalid input.
constexpr FieldSpec<AnswerPolicy> kAnswerPolicyFields[] = {
    {"min_sources", Mark::kDefaulted, [](Element e, AnswerPolicy& r) { return ReadU64(e, r.min_sources); }},
    {"high_confidence_bps", Mark::kDefaulted,
     [](Element e, AnswerPolicy& r) { return ReadU16(e, r.high_confidence_bps); }},
};

template <class R, size_t N>
bool Read(Element e, const FieldSpec<R> (&fields)[N], R& out) {
  // Keys that are left out write nothing, so without this reset a reused `out` would keep values
  // from its previous record. It also means the old contents are gone even when the read then
  // fails.
  out = R{};
  return ReadRecord(e, std::span<const FieldSpec<R>>(fields, N), out);
}

}  // namespace

// As with the other record readers below, `false` can leave `out` partly filled: a good `id` may
// already be stored when `start_line` is refused. Use the record only after `true`.
bool ReadDocument(Element e, Document& out) { return Read(e, kDocumentFields, out); }
bool ReadLimits(Element e, Limits& out) { return Read(e, kLimitsFields, out); }
// Enum readers bypass `Read`, so there is no reset and a refused value leaves `out` as it was.
bool ReadEdgeKind(Element e, EdgeKind& out) { return ReadEnum(e, kEdgeKindNames, out); }
bool ReadExcerptMode(Element e, ExcerptMode& out) { return ReadEnum(e, kExcerptModeNames, out); }
bool ReadContextRequest(Element e, ContextRequest& out) { return Read(e, kContextRequestFields, out); }
bool ReadCitation(Element e, Citation& out) { return Read(e, kCitationFields, out); }
bool ReadEvidenceBlock(Element e, EvidenceBlock& out) { return Read(e, kEvidenceBlockFields, out); }
bool ReadSelectionStats(Element e, SelectionStats& out) { return Read(e, kSelectionStatsFields, out); }
bool ReadContextSnapshot(Element e, ContextSnapshot& out) { return Read(e, kContextSnapshotFields, out); }
bool ReadContextPrompt(Element e, ContextPrompt& out) { return Read(e, kContextPromptFields, out); }
bool ReadContextDelta(Element e, ContextDelta& out) { return Read(e, kContextDeltaFields, out); }
bool ReadContextViewHandle(Element e, ContextViewHandle& out) { return Read(e, kViewHandleFields, out); }
bool ReadContextView(Element e, ContextView& out) { return Read(e, kContextViewFields, out); }
bool ReadContextViewSpec(Element e, ContextViewSpec& out) { return Read(e, kViewSpecFields, out); }
bool ReadAnswerClaim(Element e, AnswerClaim& out) { return Read(e, kAnswerClaimFields, out); }
bool ReadAnswerDraft(Element e, AnswerDraft& out) { return Read(e, kAnswerDraftFields, out); }
bool ReadClaimVerdict(Element e, ClaimVerdict& out) { return ReadEnum(e, kVerdictNames, out); }
bool ReadClaimReview(Element e, ClaimReview& out) { return Read(e, kClaimReviewFields, out); }
bool ReadAnswerPolicy(Element e, AnswerPolicy& out) { return Read(e, kAnswerPolicyFields, out); }

}  // namespace morix::protocol
