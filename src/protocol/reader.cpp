// The engine's out-of-line readers: sets of text, enumeration names, tags.
#include "protocol/reader.h"

#include <algorithm>

namespace morix::protocol {
namespace {

bool IndexOf(std::span<const std::string_view> names, std::string_view name, size_t& index) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

// Sorting comes first because std::unique drops only neighbouring equals: ["b","a","b"] becomes a,
// b. Duplicates are merged, not refused, and the order sent is lost.
bool JsonIn::TextSet(std::vector<std::string>& out) const {
  if (!List<AsText>(out)) return false;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

// Takes a name as a plain string or as an object with one member whose key is the name and whose
// value is null or {}: "x", {"x":null} and {"x":{}} give the same index.
bool JsonIn::EnumIndex(std::span<const std::string_view> names, size_t& index) const {
  std::string_view name;
  if (e_.get_string().get(name) != simdjson::SUCCESS) {
    simdjson::dom::object obj;
    if (e_.get_object().get(obj) != simdjson::SUCCESS) return false;
    size_t count = 0;
    for (auto member : obj) {
      if (++count > 1) return false;
      name = member.key;
      Element v = member.value;
      if (!v.is_null()) {
        simdjson::dom::object inner;
        if (v.get_object().get(inner) != simdjson::SUCCESS || inner.size() != 0) return false;
      }
    }
    // An empty object gets here with no name set.
    if (count != 1) return false;
  }
  return IndexOf(names, name, index);
}

namespace {

bool TagIndex(Element tag, std::span<const std::string_view> names, size_t& index) {
  std::string_view name;
  if (tag.get_string().get(name) != simdjson::SUCCESS) return false;
  return IndexOf(names, name, index);
}

}  // namespace

// In an object the tag may stand at any position but only once; in an array it must be the first
// element. Use index only on true, since a repeated tag fails after the first one has set it.
bool FindTag(Element e, std::span<const std::string_view> names, size_t& index) {
  simdjson::dom::object obj;
  if (e.get_object().get(obj) == simdjson::SUCCESS) {
    bool found = false;
    for (auto member : obj) {
      if (member.key != kTagKey) continue;
      if (found) return false;
      found = true;
      if (!TagIndex(member.value, names, index)) return false;
    }
    return found;
  }
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return false;
  Element first;
  if (arr.at(0).get(first) != simdjson::SUCCESS) return false;
  return TagIndex(first, names, index);
}

}  // namespace morix::protocol
