// The compact JSON forms of the source records, written through any writer
// with JsonWriter's calls (JsonWriter into a string, SinkJsonWriter into a
// counter, a hash or a bounded buffer), so that a size, a digest and stored
// bytes all come from the same writing code.
//
//   std::string out;
//   JsonWriter w(out);
//   WriteRevisionMapJson(w, ticket.revisions);   // {"src/a":{"epoch":..,"version":"3"}}
#pragma once

#include <string>
#include <vector>

#include "broker/sources/records.h"
#include "common/json_writer.h"
#include "common/records.h"

namespace morix::broker {

// {"epoch":"..","version":"<digits>"}
template <class W>
void WriteRevisionJson(W& w, const SourceRevision& r) {
  std::string digits;
  AppendU64(digits, r.version);
  w.BeginObject().Key("epoch").String(r.epoch).Key("version").String(digits).EndObject();
}

// {"<name>":<revision>,...} in byte order of the names; {} when empty.
template <class W>
void WriteRevisionMapJson(W& w, const RevisionMap& map) {
  w.BeginObject();
  for (const auto& [name, revision] : map) {
    w.Key(name);
    WriteRevisionJson(w, revision);
  }
  w.EndObject();
}

inline std::string_view OriginName(ProvenanceOrigin o) {
  return o == ProvenanceOrigin::kHost ? "host" : "reviewed_proposal";
}

// The provenance with its keys in declaration order; valid_until_ms null
// when absent.
template <class W>
void WriteProvenanceJson(W& w, const SourceProvenance& p) {
  w.BeginObject().Key("authority").String(p.authority).Key("upstream_revision").String(p.upstream_revision);
  w.Key("observed_at_ms").U64(p.observed_at_ms).Key("valid_until_ms");
  if (p.valid_until_ms) {
    w.U64(*p.valid_until_ms);
  } else {
    w.Null();
  }
  w.Key("origin").String(OriginName(p.origin)).Key("derived_from").BeginArray();
  for (const SourceDependency& d : p.derived_from) {
    w.BeginObject().Key("source").String(d.source).Key("revision");
    WriteRevisionJson(w, d.revision);
    w.EndObject();
  }
  w.EndArray().EndObject();
}

// [{"id":..,"source":..,"text":..,"start_line":n},...]; any range whose
// elements give a `const Document&` (a list, or references into a graph).
template <class W, class Documents = std::vector<Document>>
void WriteDocumentListJson(W& w, const Documents& documents) {
  w.BeginArray();
  for (const Document& d : documents) {
    w.BeginObject().Key("id").String(d.id).Key("source").String(d.source).Key("text").String(d.text);
    w.Key("start_line").U64(d.start_line).EndObject();
  }
  w.EndArray();
}

}  // namespace morix::broker
