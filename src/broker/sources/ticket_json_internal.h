// The compact JSON of a ticket's parts as its retained size counts them,
// written through any writer with JsonWriter's calls (a counting sink in the
// broker, a string in tests). Keys in declaration order. The small canonical
// pieces (request, citations, counters, claims) come from their own writers;
// long texts go to the writer directly, so a counting sink never holds them.
//
//   SinkJsonWriter<RetentionCounter> w(counter);
//   WriteContextViewJson(w, ticket.context);
#pragma once

#include <string>

#include "broker/sources/core.h"
#include "broker/sources/record_fields.h"
#include "common/json_writer.h"
#include "review/answer_check.h"
#include "select/request.h"
#include "select/snapshot.h"

namespace morix::broker {

// {"id","view":{"id","generation"},"request":{..},"scope_id","snapshot":{"id",
// "domain","policy_revision","tokenizer","graph_revision","blocks":[{"text",
// "citations":[..]}],"stats":{..}}}
template <class W>
void WriteContextViewJson(W& w, const ContextView& c) {
  std::string piece;
  w.BeginObject();
  w.Key("id").String(c.id);
  w.Key("view").BeginObject().Key("id").String(c.view.id).Key("generation").U64(c.view.generation).EndObject();
  WriteContextRequestJson(c.request, piece);
  w.Key("request").Raw(piece);
  w.Key("scope_id").String(c.scope_id);
  const ContextSnapshot& s = c.snapshot;
  w.Key("snapshot").BeginObject();
  w.Key("id").String(s.id).Key("domain").String(s.domain).Key("policy_revision").String(s.policy_revision);
  w.Key("tokenizer").String(s.tokenizer).Key("graph_revision").U64(s.graph_revision);
  w.Key("blocks").BeginArray();
  for (const EvidenceBlock& block : s.blocks) {
    w.BeginObject().Key("text").String(block.text).Key("citations").BeginArray();
    for (const Citation& citation : block.citations) {
      piece.clear();
      WriteCitationJson(citation, piece);
      w.Raw(piece);
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  piece.clear();
  WriteSelectionStatsJson(s.stats, piece);
  w.Key("stats").Raw(piece);
  w.EndObject().EndObject();
}

// {"submission_id","draft":{"snapshot_id","claims":[..],"abstain"}}
template <class W>
void WriteSubmissionJson(W& w, const Submission& s) {
  std::string draft;
  JsonWriter d(draft);
  WriteAnswerDraftJson(d, s.draft);
  w.BeginObject().Key("submission_id").String(s.submission_id).Key("draft").Raw(draft).EndObject();
}

// {"binding":{..},"taken":b}
template <class W>
void WriteHandoffRecordJson(W& w, const HandoffRecord& h) {
  w.BeginObject().Key("binding");
  WriteRecordJson<kExecutionBindingFields>(w, h.binding);
  w.Key("taken").Bool(h.taken).EndObject();
}

}  // namespace morix::broker
