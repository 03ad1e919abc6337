// The records of the broker's source and execution model, as host and agent
// commands carry them and the source registry keeps them. Plain values; the
// operations that use them check their rules.
//
//   SourceRevision expected{core.epoch, 0};  // a source never written
//   RevisionMap scope = {{"src/a", expected}};
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/records.h"

namespace morix::broker {

// A source's revision: the broker epoch it was read under and its version
// (0 for a source never written). On the wire the version is a string of
// decimal digits.
struct SourceRevision {
  std::string epoch;
  uint64_t version = 0;
  bool operator==(const SourceRevision&) const = default;
};

// Source name to revision, in byte order of the names.
using RevisionMap = std::map<std::string, SourceRevision>;

struct SourceDependency {
  std::string source;
  SourceRevision revision;
  bool operator==(const SourceDependency&) const = default;
};

enum class ProvenanceOrigin : uint8_t { kHost = 0, kReviewedProposal = 1 };

struct SourceProvenance {
  std::string authority;
  std::string upstream_revision;
  uint64_t observed_at_ms = 0;
  std::optional<uint64_t> valid_until_ms;
  ProvenanceOrigin origin = ProvenanceOrigin::kHost;
  std::vector<SourceDependency> derived_from;
  bool operator==(const SourceProvenance&) const = default;
};

// The handle of an open source-replace transaction.
struct SourceTransaction {
  std::string epoch;
  std::string id;
  bool operator==(const SourceTransaction&) const = default;
};

// The host's review of a submission, bound into an execution binding.
struct ExecutionReview {
  std::string authority_revision;
  std::vector<ClaimReview> reviews;
  AnswerPolicy policy;
  bool operator==(const ExecutionReview&) const = default;
};

// The one-time authorisation of an effect; every field is text.
struct ExecutionBinding {
  std::string schema;
  std::string id;
  std::string epoch;
  std::string ticket;
  std::string submission_id;
  std::string context_id;
  std::string snapshot_id;
  std::string source_authority_digest;
  std::string review_digest;
  std::string effect_id;
  std::string intent_digest;
  bool operator==(const ExecutionBinding&) const = default;
};

}  // namespace morix::broker
