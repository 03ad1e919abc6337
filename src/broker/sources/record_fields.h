// Field tables of the source records, for the protocol's reader engine:
// revisions (the version a string under the version text rule), revision
// maps, dependencies, provenance, documents as the broker reads them (a
// `start_line` left out is 1), and the execution review and binding. Host
// and agent commands, journal events and checkpoints all read these records
// through the same tables, and the retained sizes count them through them.
//
//   broker::SourceRevision r;
//   bool ok = protocol::ReadRecord<kSourceRevisionFields>(element, r);
#pragma once

#include <string>

#include "broker/sources/records.h"
#include "broker/sources/revisions.h"
#include "common/fields.h"
#include "common/records.h"

namespace morix::broker {

// A version: a JSON string of 1 to 20 digits without a leading zero (bar
// "0"), at most 2^64 - 1. A JSON number is a type error.
struct AsRevisionVersion {
  template <class In>
  static bool Read(In in, uint64_t& out) {
    std::string text;
    if (!in.Text(text)) return false;
    std::optional<uint64_t> v = ParseRevisionVersion(text);
    if (!v) return false;
    out = *v;
    return true;
  }
};

inline constexpr auto kSourceRevisionFields =
    Fields<SourceRevision>(Field<&SourceRevision::epoch>("epoch"),
                           Field<&SourceRevision::version, AsRevisionVersion>("version"));
using AsSourceRevision = AsRecord<kSourceRevisionFields>;
// An object only; a name given twice keeps the later revision.
using AsRevisionMap = AsMap<AsSourceRevision>;

inline constexpr auto kSourceDependencyFields =
    Fields<SourceDependency>(Field<&SourceDependency::source>("source"),
                             Field<&SourceDependency::revision, AsSourceRevision>("revision"));

inline constexpr EnumNames<ProvenanceOrigin, 2> kProvenanceOriginNames{{"host", "reviewed_proposal"}};

inline constexpr auto kSourceProvenanceFields = Fields<SourceProvenance>(
    Field<&SourceProvenance::authority>("authority"),
    Field<&SourceProvenance::upstream_revision>("upstream_revision"),
    Field<&SourceProvenance::observed_at_ms>("observed_at_ms"),
    Field<&SourceProvenance::valid_until_ms>("valid_until_ms", Mark::kOptional),
    Field<&SourceProvenance::origin, AsEnum<kProvenanceOriginNames>>("origin"),
    Field<&SourceProvenance::derived_from, AsList<AsRecord<kSourceDependencyFields>>>("derived_from"));
using AsSourceProvenance = AsRecord<kSourceProvenanceFields>;

// A document with `start_line` defaulted: the object may leave the key out
// and the array may end after `text`.
inline constexpr auto kBrokerDocumentFields =
    Fields<Document>(Field<&Document::id>("id"), Field<&Document::source>("source"), Field<&Document::text>("text"),
                     Field<&Document::start_line>("start_line", Mark::kDefaulted));
struct AsBrokerDocument {
  template <class In>
  static bool Read(In in, Document& out) {
    out.start_line = 1;
    return in.template Record<kBrokerDocumentFields>(out);
  }
};
using AsBrokerDocuments = AsList<AsBrokerDocument>;

inline constexpr auto kExecutionReviewFields = Fields<ExecutionReview>(
    Field<&ExecutionReview::authority_revision>("authority_revision"),
    Field<&ExecutionReview::reviews, AsClaimReviews>("reviews"),
    Field<&ExecutionReview::policy, AsRecord<kAnswerPolicyFields>>("policy"));

inline constexpr auto kExecutionBindingFields = Fields<ExecutionBinding>(
    Field<&ExecutionBinding::schema>("schema"), Field<&ExecutionBinding::id>("id"),
    Field<&ExecutionBinding::epoch>("epoch"), Field<&ExecutionBinding::ticket>("ticket"),
    Field<&ExecutionBinding::submission_id>("submission_id"), Field<&ExecutionBinding::context_id>("context_id"),
    Field<&ExecutionBinding::snapshot_id>("snapshot_id"),
    Field<&ExecutionBinding::source_authority_digest>("source_authority_digest"),
    Field<&ExecutionBinding::review_digest>("review_digest"), Field<&ExecutionBinding::effect_id>("effect_id"),
    Field<&ExecutionBinding::intent_digest>("intent_digest"));

}  // namespace morix::broker
