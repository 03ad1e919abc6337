// The record-reading engine: a record's table (common/fields.h) read from
// either the object form or the array form by the same code, tagged unions
// by their `op` names, and whole JSON texts as one envelope record. Readers
// check shape and type only; value rules belong to the operations. A
// refusal is `false` (or nullopt) and carries nothing.
//
//   Citation c;
//   bool ok = ReadRecord<kCitationFields>(element, c);
//   EnvelopeReader<kRequestFields> requests;
//   std::optional<Request> r = requests.Read(line);
#pragma once

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/fields.h"
#include "protocol/json_line.h"

namespace morix::protocol {

using Element = simdjson::dom::element;

// What a codec reads from: one parsed JSON value that is not null.
class JsonIn {
 public:
  explicit JsonIn(Element e) : e_(e) {}
  Element element() const { return e_; }

  // An unsigned integer below 2^bits: no sign, fraction or exponent. The
  // minus sign never reaches here (the line parser refuses it).
  bool Unsigned(unsigned bits, uint64_t& out) const {
    auto t = e_.type();
    if (t != simdjson::dom::element_type::INT64 && t != simdjson::dom::element_type::UINT64) return false;
    uint64_t v;
    if (e_.get_uint64().get(v) != simdjson::SUCCESS) return false;
    if (bits < 64 && v >= (uint64_t{1} << bits)) return false;
    out = v;
    return true;
  }
  bool Text(std::string& out) const {
    std::string_view s;
    if (e_.get_string().get(s) != simdjson::SUCCESS) return false;
    out.assign(s.data(), s.size());
    return true;
  }
  bool Bool(bool& out) const { return e_.get_bool().get(out) == simdjson::SUCCESS; }
  // An array of strings, sorted by bytes, repeats once.
  bool TextSet(std::vector<std::string>& out) const;
  // A string naming a value, or an object with exactly one key naming it
  // whose value is null or {}. Numbers never select a value.
  bool EnumIndex(std::span<const std::string_view> names, size_t& index) const;

  template <class C, class T>
  bool List(std::vector<T>& out) const;
  template <class C, class T>
  bool Map(std::map<std::string, T>& out) const;
  template <const auto& Table, class R>
  bool Record(R& out) const;
  template <class Tagged, class V>
  bool Tagged(V& out) const;

 private:
  Element e_;
};

// --- Records ------------------------------------------------------------------

// One field of a table as the engine runs it.
template <class R>
struct FieldReader {
  std::string_view name;
  Mark mark;
  // Reads a non-null value into the record. Null is handled by the engine:
  // none for optional fields, a refusal for all others.
  bool (*read)(Element, R&);
};

namespace detail {

template <class F>
bool ReadMember(Element e, typename F::Record& r) {
  return F::Codec::Read(JsonIn(e), r.*F::kMember);
}

template <class R, class... F>
constexpr std::array<FieldReader<R>, sizeof...(F)> MakeFieldReaders(const RecordFields<R, F...>& table) {
  return std::apply(
      [](const F&... f) {
        return std::array<FieldReader<R>, sizeof...(F)>{FieldReader<R>{f.name, f.mark, &ReadMember<F>}...};
      },
      table.list);
}

template <class R>
bool ReadNullable(const FieldReader<R>& f, Element value, R& out) {
  if (value.is_null()) return AcceptsNull(f.mark);
  return f.read(value, out);
}

}  // namespace detail

// The engine's form of a table, built at compile time.
template <const auto& Table>
inline constexpr auto kFieldReaders = detail::MakeFieldReaders(Table);

// Object form. `skip_key`, when not empty, names one member to pass over
// (the tag of a command object).
template <class R>
bool ReadRecordObject(simdjson::dom::object obj, std::span<const FieldReader<R>> fields, R& out,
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
    if (!detail::ReadNullable(fields[i], member.value, out)) return false;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & (uint64_t{1} << i)) && fields[i].mark == Mark::kRequired) return false;
  }
  return true;
}

// Array form, starting at element `offset` (1 for a command after its tag).
template <class R>
bool ReadRecordArray(simdjson::dom::array arr, std::span<const FieldReader<R>> fields, R& out,
                     size_t offset = 0) {
  size_t index = 0;
  size_t i = 0;
  for (Element item : arr) {
    if (index++ < offset) continue;
    if (i == fields.size()) return false;
    if (!detail::ReadNullable(fields[i], item, out)) return false;
    ++i;
  }
  for (; i < fields.size(); ++i) {
    if (!MayBeLeftOut(fields[i].mark)) return false;
  }
  return true;
}

// Reads a record of `Table` in either form into `out`, which must be freshly
// default-constructed: fields left out keep its values. Any other JSON value
// is refused.
template <const auto& Table, class R>
bool ReadRecord(Element e, R& out) {
  static_assert(std::is_same_v<R, typename std::remove_cvref_t<decltype(Table)>::Record>);
  std::span<const FieldReader<R>> fields(kFieldReaders<Table>);
  simdjson::dom::object obj;
  if (e.get_object().get(obj) == simdjson::SUCCESS) return ReadRecordObject(obj, fields, out);
  simdjson::dom::array arr;
  if (e.get_array().get(arr) == simdjson::SUCCESS) return ReadRecordArray(arr, fields, out);
  return false;
}

// --- Tagged unions --------------------------------------------------------------

inline constexpr std::string_view kTagKey = "op";

// The alternative a command names: in an object the one member `op` (none
// or two refuse), in an array the first element; either must be a string
// equal to one of `names`, byte for byte.
bool FindTag(Element e, std::span<const std::string_view> names, size_t& index);

namespace detail {

// Reads alternative `I` from the members of a command object (passing over
// `op`) or the elements of a command array after its tag.
template <class Tagged, size_t I>
bool ReadAlternative(Element e, typename Tagged::Variant& out) {
  constexpr const auto& table = Tagged::template Table<I>();
  auto& c = out.template emplace<I>();
  std::span<const FieldReader<std::remove_reference_t<decltype(c)>>> fields(kFieldReaders<table>);
  simdjson::dom::object obj;
  if (e.get_object().get(obj) == simdjson::SUCCESS) return ReadRecordObject(obj, fields, c, kTagKey);
  simdjson::dom::array arr;
  if (e.get_array().get(arr) == simdjson::SUCCESS) return ReadRecordArray(arr, fields, c, 1);
  return false;
}

template <class Tagged, size_t... I>
constexpr auto MakeAlternativeReaders(std::index_sequence<I...>) {
  return std::array<bool (*)(Element, typename Tagged::Variant&), sizeof...(I)>{&ReadAlternative<Tagged, I>...};
}

template <class Tagged>
inline constexpr auto kAlternativeReaders = MakeAlternativeReaders<Tagged>(
    std::make_index_sequence<std::variant_size_v<typename Tagged::Variant>>());

}  // namespace detail

// --- JsonIn's composite readers --------------------------------------------------

template <class C, class T>
bool JsonIn::List(std::vector<T>& out) const {
  simdjson::dom::array arr;
  if (e_.get_array().get(arr) != simdjson::SUCCESS) return false;
  out.clear();
  for (Element item : arr) {
    T& value = out.emplace_back();
    if (item.is_null() || !C::Read(JsonIn(item), value)) return false;
  }
  return true;
}

template <class C, class T>
bool JsonIn::Map(std::map<std::string, T>& out) const {
  simdjson::dom::object obj;
  if (e_.get_object().get(obj) != simdjson::SUCCESS) return false;
  out.clear();
  for (auto member : obj) {
    T value{};
    Element v = member.value;
    if (v.is_null() || !C::Read(JsonIn(v), value)) return false;
    out.insert_or_assign(std::string(member.key), std::move(value));
  }
  return true;
}

template <const auto& Table, class R>
bool JsonIn::Record(R& out) const {
  return ReadRecord<Table>(e_, out);
}

template <class Tagged, class V>
bool JsonIn::Tagged(V& out) const {
  static_assert(std::is_same_v<V, typename Tagged::Variant>);
  size_t index = 0;
  if (!FindTag(e_, Tagged::kNames.names, index)) return false;
  return detail::kAlternativeReaders<Tagged>[index](e_, out);
}

// --- Envelopes ------------------------------------------------------------------

// A request: its id and one command of a tagged union.
template <class V>
struct Envelope {
  uint32_t id = 0;
  V command;
};

template <class Tagged>
inline constexpr auto kEnvelopeFields = Fields<Envelope<typename Tagged::Variant>>(
    Field<&Envelope<typename Tagged::Variant>::id>("id"),
    Field<&Envelope<typename Tagged::Variant>::command, Tagged>("command"));

// Reads whole JSON texts (a line or a frame's payload, white space around
// the value allowed) as one record of `Table`. Holds one parser, reused.
template <const auto& Table>
class EnvelopeReader {
 public:
  using Record = typename std::remove_cvref_t<decltype(Table)>::Record;

  EnvelopeReader() = default;
  EnvelopeReader(const EnvelopeReader&) = delete;
  EnvelopeReader& operator=(const EnvelopeReader&) = delete;

  // nullopt when the text is refused.
  std::optional<Record> Read(const PaddedBuffer& text) {
    auto root = parser_.Parse(text);
    if (!root) return std::nullopt;
    std::optional<Record> out(std::in_place);
    if (!ReadRecord<Table>(*root, *out)) return std::nullopt;
    return out;
  }

 private:
  JsonLine parser_;
};

}  // namespace morix::protocol
