// Record descriptions: one constexpr table per record, listing its fields in
// declaration order, each with its wire name, its mark and the codec of its
// member. The reader engine (protocol/reader.h) reads either form of a
// record from its table; the canonical writer (keys in declaration order,
// null for an absent value) and the value writer (a Value tree, written
// with sorted keys) below write it from the same table; nothing else spells
// a record's fields.
//
//   inline constexpr auto kViewHandleFields = Fields<ContextViewHandle>(
//       Field<&ContextViewHandle::id>("id"),
//       Field<&ContextViewHandle::generation>("generation"));
//   std::string json = RecordJson<kViewHandleFields>(handle);  // {"id":"v","generation":2}
//   Value v = RecordValue<kViewHandleFields>(handle);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_writer.h"
#include "common/value.h"

namespace morix {

// How a field may be given.
enum class Mark : uint8_t {
  kRequired,           // present in both forms
  kOptional,           // null or a missing key: none; the array element must be present
  kDefaulted,          // may be left out (object key missing, array stops early)
  kOptionalDefaulted,  // both: null is none, and it may be left out
};

constexpr bool AcceptsNull(Mark m) { return m == Mark::kOptional || m == Mark::kOptionalDefaulted; }
constexpr bool MayBeLeftOut(Mark m) { return m == Mark::kDefaulted || m == Mark::kOptionalDefaulted; }

// --- Enumerations -------------------------------------------------------------

// The wire names of an enumeration whose values are 0 to N-1, by value.
template <class E, size_t N>
struct EnumNames {
  using Enum = E;
  std::array<std::string_view, N> names;

  constexpr std::string_view Name(E value) const {
    auto i = static_cast<size_t>(value);
    return i < N ? names[i] : std::string_view();
  }
};

// --- Codecs -------------------------------------------------------------------
//
// A codec knows one value form, in both directions:
//   Read(in, out)   reads a non-null JSON value through the engine's input
//                   `in` (protocol::JsonIn) into `out`, a freshly
//                   default-constructed value; false when refused;
//   Write(w, v)     writes `v` canonically through `w`, any writer with
//                   JsonWriter's calls (a string, a counter, a hash);
//   ToValue(v)      `v` as a Value; given an rvalue it moves the texts.
// Codecs of other folders follow the same shape.

// `member` as an rvalue when its owner `Owner` is one, else as a const
// lvalue: the value writers move out of records they are given to keep.
template <class Owner, class M>
constexpr decltype(auto) ForwardMember(M& member) {
  if constexpr (std::is_lvalue_reference_v<Owner>) {
    return std::as_const(member);
  } else {
    return std::move(member);
  }
}

template <unsigned Bits>
struct AsUnsigned {
  static_assert(Bits == 16 || Bits == 32 || Bits == 64);
  template <class In, class T>
  static bool Read(In in, T& out) {
    static_assert(std::is_unsigned_v<T> && sizeof(T) * 8 >= Bits);
    uint64_t v;
    if (!in.Unsigned(Bits, v)) return false;
    out = static_cast<T>(v);
    return true;
  }
  template <class W>
  static void Write(W& w, uint64_t v) {
    w.U64(v);
  }
  static Value ToValue(uint64_t v) { return Value::U64(v); }
};
using AsU16 = AsUnsigned<16>;
using AsU32 = AsUnsigned<32>;
using AsU64 = AsUnsigned<64>;

struct AsText {
  template <class In>
  static bool Read(In in, std::string& out) {
    return in.Text(out);
  }
  template <class W>
  static void Write(W& w, std::string_view v) {
    w.String(v);
  }
  static Value ToValue(const std::string& v) { return Value::String(v); }
  static Value ToValue(std::string&& v) { return Value::String(std::move(v)); }
};

struct AsBool {
  template <class In>
  static bool Read(In in, bool& out) {
    return in.Bool(out);
  }
  template <class W>
  static void Write(W& w, bool v) {
    w.Bool(v);
  }
  static Value ToValue(bool v) { return Value::Bool(v); }
};

// A list of values in their order, from an array.
template <class C>
struct AsList {
  template <class In, class T>
  static bool Read(In in, std::vector<T>& out) {
    return in.template List<C>(out);
  }
  template <class W, class T>
  static void Write(W& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& item : v) C::Write(w, item);
    w.EndArray();
  }
  template <class L>
  static Value ToValue(L&& v) {
    Value a = Value::Array();
    for (auto& item : v) a.Push(C::ToValue(ForwardMember<L>(item)));
    return a;
  }
};
using AsTextList = AsList<AsText>;

// A set of text: an array of strings, held in byte order, repeats once.
struct AsTextSet {
  template <class In>
  static bool Read(In in, std::vector<std::string>& out) {
    return in.TextSet(out);
  }
  template <class W>
  static void Write(W& w, const std::vector<std::string>& v) {
    AsTextList::Write(w, v);
  }
  template <class L>
  static Value ToValue(L&& v) {
    return AsTextList::ToValue(std::forward<L>(v));
  }
};

// An optional value; null itself is handled by the field's mark.
template <class C>
struct AsOptional {
  template <class In, class T>
  static bool Read(In in, std::optional<T>& out) {
    T value{};
    if (!C::Read(in, value)) return false;
    out = std::move(value);
    return true;
  }
  template <class W, class T>
  static void Write(W& w, const std::optional<T>& v) {
    if (v) {
      C::Write(w, *v);
    } else {
      w.Null();
    }
  }
  template <class O>
  static Value ToValue(O&& v) {
    if (!v) return Value::Null();
    return C::ToValue(ForwardMember<O>(*v));
  }
};

// A map from text to values, from an object; a key given twice keeps the
// value given last (every value must still read).
template <class C>
struct AsMap {
  template <class In, class T>
  static bool Read(In in, std::map<std::string, T>& out) {
    return in.template Map<C>(out);
  }
  template <class W, class T>
  static void Write(W& w, const std::map<std::string, T>& v) {
    w.BeginObject();
    for (const auto& [key, value] : v) {
      w.Key(key);
      C::Write(w, value);
    }
    w.EndObject();
  }
  template <class M>
  static Value ToValue(M&& v) {
    Value o = Value::Object();
    for (auto& [key, value] : v) o.Set(key, C::ToValue(ForwardMember<M>(value)));
    return o;
  }
};

// An enumeration by its names: a string, or an object with exactly one key
// naming the value whose value is null or {}.
template <const auto& Names>
struct AsEnum {
  using Enum = typename std::remove_cvref_t<decltype(Names)>::Enum;
  template <class In>
  static bool Read(In in, Enum& out) {
    size_t i;
    if (!in.EnumIndex(std::span<const std::string_view>(Names.names), i)) return false;
    out = static_cast<Enum>(i);
    return true;
  }
  template <class W>
  static void Write(W& w, Enum v) {
    w.String(Names.Name(v));
  }
  static Value ToValue(Enum v) { return Value::String(std::string(Names.Name(v))); }
};

// A nested record, in either form, by its table.
template <const auto& Table>
struct AsRecord {
  using Record = typename std::remove_cvref_t<decltype(Table)>::Record;
  template <class In>
  static bool Read(In in, Record& out) {
    return in.template Record<Table>(out);
  }
  template <class W>
  static void Write(W& w, const Record& r);
  template <class R>
  static Value ToValue(R&& r);
};

// A tagged union: the key `op` names the alternative (first element of the
// array form); the alternative's own fields follow. `Names` holds one name
// per alternative; `Tables` the alternatives' tables, in variant order.
// Commands are only ever read, so it has no writers.
template <const auto& Names, const auto&... Tables>
struct AsTagged {
  using Variant = typename std::remove_cvref_t<decltype(Names)>::Variant;
  static_assert(std::is_same_v<Variant, std::variant<typename std::remove_cvref_t<decltype(Tables)>::Record...>>,
                "one table per alternative, in variant order");
  static_assert(Names.Valid(), "every alternative needs its own name");
  static constexpr const auto& kNames = Names;

  template <class In>
  static bool Read(In in, Variant& out) {
    return in.template Tagged<AsTagged>(out);
  }

  template <size_t I>
  static constexpr const auto& Table() {
    return std::get<I>(std::forward_as_tuple(Tables...));
  }
};

// The names of a tagged union, one per alternative of V: the array's size is
// tied to the variant, and every name must be given and distinct.
template <class V>
struct TagNames {
  using Variant = V;
  std::array<std::string_view, std::variant_size_v<V>> names;

  constexpr bool Valid() const {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i].empty()) return false;
      for (size_t j = 0; j < i; ++j) {
        if (names[i] == names[j]) return false;
      }
    }
    return true;
  }
};

// The codec a member type takes when its field names none. Lists of text
// have none: a field says whether it is a list or a set.
template <class T>
struct DefaultCodec;
template <>
struct DefaultCodec<std::string> {
  using type = AsText;
};
template <>
struct DefaultCodec<uint64_t> {
  using type = AsU64;
};
template <>
struct DefaultCodec<uint32_t> {
  using type = AsU32;
};
template <>
struct DefaultCodec<uint16_t> {
  using type = AsU16;
};
template <>
struct DefaultCodec<bool> {
  using type = AsBool;
};
template <class T>
struct DefaultCodec<std::optional<T>> {
  using type = AsOptional<typename DefaultCodec<T>::type>;
};
template <>
struct DefaultCodec<std::vector<uint64_t>> {
  using type = AsList<AsU64>;
};

// --- Fields and tables --------------------------------------------------------

template <class P>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};

template <auto Member, class C>
struct FieldOf {
  using Record = typename MemberPointer<decltype(Member)>::Record;
  using Type = typename MemberPointer<decltype(Member)>::Type;
  using Codec = C;
  static constexpr auto kMember = Member;

  std::string_view name;
  Mark mark;
};

// One field: its member, its wire name, its mark and (unless the member's
// type has a default codec) its codec.
template <auto Member, class C = typename DefaultCodec<typename MemberPointer<decltype(Member)>::Type>::type>
constexpr FieldOf<Member, C> Field(std::string_view name, Mark mark = Mark::kRequired) {
  return {name, mark};
}

template <class R, class... F>
struct RecordFields {
  using Record = R;
  static constexpr size_t kCount = sizeof...(F);
  std::tuple<F...> list;
};

// A record's table: its fields in declaration order.
template <class R, class... F>
constexpr RecordFields<R, F...> Fields(F... fields) {
  static_assert((std::is_same_v<typename F::Record, R> && ...), "every field must be a member of the record");
  static_assert(sizeof...(F) <= 64, "the reader tracks at most 64 fields");
  return {std::tuple<F...>(fields...)};
}

// --- Writers -------------------------------------------------------------------

// Writes `r` canonically through `w`: an object with every field of `Table`
// in declaration order, null for an absent optional value.
template <const auto& Table, class W, class R>
void WriteRecordJson(W& w, const R& r) {
  static_assert(std::is_same_v<R, typename std::remove_cvref_t<decltype(Table)>::Record>);
  w.BeginObject();
  std::apply(
      [&](const auto&... fields) {
        auto write = [&](const auto& f) {
          using F = std::remove_cvref_t<decltype(f)>;
          w.Key(f.name);
          F::Codec::Write(w, r.*F::kMember);
        };
        (write(fields), ...);
      },
      Table.list);
  w.EndObject();
}

// The compact canonical JSON of `r`.
template <const auto& Table, class R>
std::string RecordJson(const R& r) {
  std::string out;
  JsonWriter w(out);
  WriteRecordJson<Table>(w, r);
  return out;
}

// `r` as a Value object with one member per field (written with sorted keys
// like every value); given an rvalue it moves the texts out of `r`.
template <const auto& Table, class R>
Value RecordValue(R&& r) {
  static_assert(std::is_same_v<std::remove_cvref_t<R>, typename std::remove_cvref_t<decltype(Table)>::Record>);
  Value v = Value::Object();
  std::apply(
      [&](const auto&... fields) {
        auto set = [&](const auto& f) {
          using F = std::remove_cvref_t<decltype(f)>;
          v.Set(std::string(f.name), F::Codec::ToValue(ForwardMember<R>(r.*F::kMember)));
        };
        (set(fields), ...);
      },
      Table.list);
  return v;
}

template <const auto& Table>
template <class W>
void AsRecord<Table>::Write(W& w, const Record& r) {
  WriteRecordJson<Table>(w, r);
}

template <const auto& Table>
template <class R>
Value AsRecord<Table>::ToValue(R&& r) {
  return RecordValue<Table>(std::forward<R>(r));
}

}  // namespace morix
