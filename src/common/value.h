// A JSON value tree for responses and result objects. Objects are written
// with their keys in ascending byte order at every depth, whatever order
// they were added in; arrays keep their order.
//
//   Value r = Value::Object();
//   r.Set("revision", Value::U64(3));
//   r.Set("documents", Value::U64(1));
//   std::string out;
//   r.WriteSorted(out);   // {"documents":1,"revision":3}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morix {

class Value {
 public:
  struct Member;
  using ArrayItems = std::vector<Value>;
  using ObjectMembers = std::vector<Member>;

  Value() = default;  // null
  static Value Null();
  static Value Bool(bool b);
  static Value U64(uint64_t n);
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  // Adds a member to an object value. Keys are expected to be distinct.
  Value& Set(std::string key, Value value);
  // Appends an element to an array value.
  Value& Push(Value value);

  bool is_null() const { return v_.index() == 0; }
  bool is_object() const { return v_.index() == 5; }
  bool is_array() const { return v_.index() == 4; }
  const ArrayItems& items() const;
  const ObjectMembers& members() const;
  // Member lookup by key in an object, or nullptr (tests and diagnostics).
  const Value* Find(std::string_view key) const;

  // Appends the compact JSON of this value, keys sorted at every depth.
  void WriteSorted(std::string& out) const;
  std::string ToJson() const {
    std::string out;
    WriteSorted(out);
    return out;
  }

 private:
  std::variant<std::monostate, bool, uint64_t, std::string, ArrayItems, ObjectMembers> v_;
};

struct Value::Member {
  std::string key;
  Value value;
};

// Defined here, where Member is complete.
inline Value Value::Null() { return Value(); }
inline const Value::ArrayItems& Value::items() const { return std::get<ArrayItems>(v_); }
inline const Value::ObjectMembers& Value::members() const { return std::get<ObjectMembers>(v_); }
inline Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}
inline Value Value::U64(uint64_t n) {
  Value v;
  v.v_ = n;
  return v;
}
inline Value Value::String(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}
inline Value Value::Array() {
  Value v;
  v.v_ = ArrayItems();
  return v;
}
inline Value Value::Object() {
  Value v;
  v.v_ = ObjectMembers();
  return v;
}

}  // namespace morix
