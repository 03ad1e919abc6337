// The record-reading engine: one description per record (its fields in
// declaration order, each with its mark and its reader) read from either the
// object form or the array form by the same code. Readers check shape and
// type only; value rules belong to the operations. A refusal is `false` and
// carries nothing.
//
//   constexpr FieldSpec<Citation> kCitationFields[] = {
//       {"node_id", Mark::kRequired, Text(&Citation::node_id)}, ...};
//   bool ok = ReadRecord(element, kCitationFields, citation);
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"

namespace morix::protocol {

using Element = simdjson::dom::element;

enum class Mark : uint8_t {
  kRequired,           // present in both forms
  kOptional,           // null or a missing key: none; the array element must be present
  kDefaulted,          // may be left out (object key missing, array stops early)
  kOptionalDefaulted,  // both: null is none, and it may be left out
};

template <class R>
struct FieldSpec {
  std::string_view name;
  Mark mark;
  // Reads a non-null value into the record. Null is handled by the engine:
  // none for optional fields, a refusal for all others.
  bool (*read)(Element, R&);
};

// --- Field types ------------------------------------------------------------

// An unsigned integer below 2^bits: no sign, fraction or exponent. The minus
// sign never reaches here (the line prescan refuses it).
inline bool ReadUnsigned(Element e, uint64_t& out, unsigned bits = 64) {
  auto t = e.type();
  if (t != simdjson::dom::element_type::INT64 && t != simdjson::dom::element_type::UINT64) return false;
  uint64_t v;
  if (e.get_uint64().get(v) != simdjson::SUCCESS) return false;
  if (bits < 64 && v >= (uint64_t{1} << bits)) return false;
  out = v;
  return true;
}
inline bool ReadU64(Element e, uint64_t& out) { return ReadUnsigned(e, out, 64); }
inline bool ReadU32(Element e, uint32_t& out) {
  uint64_t v;
  if (!ReadUnsigned(e, v, 32)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}
inline bool ReadU16(Element e, uint16_t& out) {
  uint64_t v;
  if (!ReadUnsigned(e, v, 16)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}
inline bool ReadText(Element e, std::string& out) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s.data(), s.size());
  return true;
}
inline bool ReadBool(Element e, bool& out) { return e.get_bool().get(out) == simdjson::SUCCESS; }

// A list of T from an array, order kept.
template <class T, class F>
bool ReadList(Element e, std::vector<T>& out, F&& read_item) {
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return false;
  out.clear();
  for (Element item : arr) {
    T value{};
    if (!read_item(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}
inline bool ReadTextList(Element e, std::vector<std::string>& out) {
  return ReadList(e, out, [](Element item, std::string& s) { return ReadText(item, s); });
}
inline bool ReadU64List(Element e, std::vector<uint64_t>& out) {
  return ReadList(e, out, [](Element item, uint64_t& v) { return ReadU64(item, v); });
}
// A set of text: an array of strings, held sorted by bytes, repeats once.
bool ReadTextSet(Element e, TextSet& out);

// A map from text to T: an object; a key given twice keeps the last value,
// but every value must read as T.
template <class T, class F>
bool ReadMap(Element e, std::map<std::string, T>& out, F&& read_value) {
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return false;
  out.clear();
  for (auto member : obj) {
    T value{};
    if (!read_value(member.value, value)) return false;
    out.insert_or_assign(std::string(member.key), std::move(value));
  }
  return true;
}

// An enumeration: a string naming a value, or an object with exactly one
// key naming it whose value is null or {}. Numbers never select a value.
bool ReadEnumIndex(Element e, std::span<const std::string_view> names, size_t& index);

// --- Records ------------------------------------------------------------------

namespace detail {

template <class R>
bool ReadNullableField(const FieldSpec<R>& f, Element value, R& out) {
  if (value.is_null()) return f.mark == Mark::kOptional || f.mark == Mark::kOptionalDefaulted;
  return f.read(value, out);
}

inline bool MayBeLeftOut(Mark m) { return m == Mark::kDefaulted || m == Mark::kOptionalDefaulted; }

}  // namespace detail

// Object form. `skip_key`, when not empty, names one member to pass over
// (the `op` tag of a command object).
template <class R>
bool ReadRecordObject(simdjson::dom::object obj, std::span<const FieldSpec<R>> fields, R& out,
                      std::string_view skip_key = {}) {
  uint64_t seen = 0;
  for (auto member : obj) {
    std::string_view key = member.key;
    if (!skip_key.empty() && key == skip_key) continue;
    size_t i = 0;
    while (i < fields.size() && fields[i].name != key) ++i;
    if (i == fields.size()) return false;
    uint64_t bit = uint64_t{1} << i;
    if (seen & bit) return false;
    seen |= bit;
    if (!detail::ReadNullableField(fields[i], member.value, out)) return false;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & (uint64_t{1} << i)) && fields[i].mark == Mark::kRequired) return false;
  }
  return true;
}

// Array form, starting at element `offset` (1 for a command after its tag).
template <class R>
bool ReadRecordArray(simdjson::dom::array arr, std::span<const FieldSpec<R>> fields, R& out,
                     size_t offset = 0) {
  size_t index = 0;
  size_t i = 0;
  for (Element item : arr) {
    if (index++ < offset) continue;
    if (i == fields.size()) return false;
    if (!detail::ReadNullableField(fields[i], item, out)) return false;
    ++i;
  }
  for (; i < fields.size(); ++i) {
    if (!detail::MayBeLeftOut(fields[i].mark)) return false;
  }
  return true;
}

template <class R>
bool ReadRecord(Element e, std::span<const FieldSpec<R>> fields, R& out) {
  simdjson::dom::object obj;
  if (e.get_object().get(obj) == simdjson::SUCCESS) return ReadRecordObject(obj, fields, out);
  simdjson::dom::array arr;
  if (e.get_array().get(arr) == simdjson::SUCCESS) return ReadRecordArray(arr, fields, out);
  return false;
}

// --- The records the worker reads -------------------------------------------

bool ReadDocument(Element e, Document& out);
bool ReadLimits(Element e, Limits& out);
bool ReadEdgeKind(Element e, EdgeKind& out);
bool ReadExcerptMode(Element e, ExcerptMode& out);
bool ReadContextRequest(Element e, ContextRequest& out);
bool ReadCitation(Element e, Citation& out);
bool ReadEvidenceBlock(Element e, EvidenceBlock& out);
bool ReadSelectionStats(Element e, SelectionStats& out);
bool ReadContextSnapshot(Element e, ContextSnapshot& out);
bool ReadContextPrompt(Element e, ContextPrompt& out);
bool ReadContextDelta(Element e, ContextDelta& out);
bool ReadContextViewHandle(Element e, ContextViewHandle& out);
bool ReadContextView(Element e, ContextView& out);
bool ReadContextViewSpec(Element e, ContextViewSpec& out);
bool ReadAnswerClaim(Element e, AnswerClaim& out);
bool ReadAnswerDraft(Element e, AnswerDraft& out);
bool ReadClaimVerdict(Element e, ClaimVerdict& out);
bool ReadClaimReview(Element e, ClaimReview& out);
bool ReadAnswerPolicy(Element e, AnswerPolicy& out);

}  // namespace morix::protocol
