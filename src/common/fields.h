// Record descriptions: one constexpr table per record, listing its fields in
// declaration order, each with its wire name, its mark and the codec of its
// member. The reader engine (protocol/reader.h) reads either form of a
// record from its table; nothing else spells a record's fields.
//
//   inline constexpr auto kViewHandleFields = Fields<ContextViewHandle>(
//       Field<&ContextViewHandle::id>("id"),
//       Field<&ContextViewHandle::generation>("generation"));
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
#include <variant>
#include <vector>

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
// A codec knows one value form. `Read(in, out)` reads a non-null JSON value
// through the engine's input `in` (protocol::JsonIn) into `out`, a freshly
// default-constructed value, and answers whether it was accepted. Codecs of
// other folders follow the same shape.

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
};
using AsU16 = AsUnsigned<16>;
using AsU32 = AsUnsigned<32>;
using AsU64 = AsUnsigned<64>;

struct AsText {
  template <class In>
  static bool Read(In in, std::string& out) {
    return in.Text(out);
  }
};

struct AsBool {
  template <class In>
  static bool Read(In in, bool& out) {
    return in.Bool(out);
  }
};

// A list of values in their order, from an array.
template <class C>
struct AsList {
  template <class In, class T>
  static bool Read(In in, std::vector<T>& out) {
    return in.template List<C>(out);
  }
};
using AsTextList = AsList<AsText>;

// A set of text: an array of strings, held in byte order, repeats once.
struct AsTextSet {
  template <class In>
  static bool Read(In in, std::vector<std::string>& out) {
    return in.TextSet(out);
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
};

// A map from text to values, from an object; a key given twice keeps the
// value given last (every value must still read).
template <class C>
struct AsMap {
  template <class In, class T>
  static bool Read(In in, std::map<std::string, T>& out) {
    return in.template Map<C>(out);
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
};

// A nested record, in either form, by its table.
template <const auto& Table>
struct AsRecord {
  using Record = typename std::remove_cvref_t<decltype(Table)>::Record;
  template <class In>
  static bool Read(In in, Record& out) {
    return in.template Record<Table>(out);
  }
};

// A tagged union: the key `op` names the alternative (first element of the
// array form); the alternative's own fields follow. `Names` holds one name
// per alternative; `Tables` the alternatives' tables, in variant order.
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

}  // namespace morix
