/*
 * Adds to, searches and serialises the JSON tree. Objects are plain vectors in insertion order, so
 * adding a member makes no duplicate check, lookup is a linear scan, and keys are sorted only when
 * written.
 */
#include "common/value.h"

#include <algorithm>

#include "common/json_writer.h"

namespace morix {

// Throws std::bad_variant_access unless this is an object. The returned reference lasts until a
// later Set on the same object makes the vector grow.
Value& Value::Set(std::string key, Value value) {
  auto& m = std::get<ObjectMembers>(v_);
  m.push_back(Member{std::move(key), std::move(value)});
  return m.back().value;
}

Value& Value::Push(Value value) {
  auto& a = std::get<ArrayItems>(v_);
  a.push_back(std::move(value));
  return a.back();
}

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

void Value::WriteSorted(std::string& out) const {
  // The cases follow the order of alternatives in v_, so a reordering there has to be repeated
  // here and in the is_ methods.
  switch (v_.index()) {
    case 0: out.append("null"); return;
    case 1: out.append(std::get<bool>(v_) ? "true" : "false"); return;
    case 2: AppendU64(out, std::get<uint64_t>(v_)); return;
    case 3: AppendJsonString(out, std::get<std::string>(v_)); return;
    case 4: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : std::get<ArrayItems>(v_)) {
        if (!first) out.push_back(',');
        first = false;
        item.WriteSorted(out);
      }
      out.push_back(']');
      return;
    }
    default: {
      const ObjectMembers& members = std::get<ObjectMembers>(v_);
      // Sorting pointers leaves the const tree untouched and copies no subtree.
      std::vector<const Member*> order;
      order.reserve(members.size());
      for (const Member& m : members) order.push_back(&m);
      // std::string compares as unsigned bytes, which is the order required.
      std::sort(order.begin(), order.end(),
                [](const Member* a, const Member* b) { return a->key < b->key; });
      out.push_back('{');
      bool first = true;
      for (const Member* m : order) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, m->key);
        out.push_back(':');
        m->value.WriteSorted(out);
      }
      out.push_back('}');
    }
  }
}

}  // namespace morix
